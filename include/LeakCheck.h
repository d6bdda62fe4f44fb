#ifndef LEAK_CHECK_H
#define LEAK_CHECK_H

// TONARELLE_LEAK_CHECK is defined in a build under AddressSanitizer, whose LeakSanitizer
// looks for leaks at exit (the exit sequence has it look before SDL shuts down).

#if defined(__SANITIZE_ADDRESS__)
#define TONARELLE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONARELLE_LEAK_CHECK 1
#endif
#endif

#endif
