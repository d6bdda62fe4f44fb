// SDL 1.2 does not wrap main on this platform: the program's entry is SDL_main.
int SDL_main(int argc, char** argv);

int main(int argc, char** argv)
{
    return SDL_main(argc, argv);
}
