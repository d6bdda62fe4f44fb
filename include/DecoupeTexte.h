#ifndef DECOUPETEXTE_H
#define DECOUPETEXTE_H

// Word-wraps a text into lines of a fixed byte width.

// The wrapped lines: nLignes buffers of tailleLigne bytes, each a NUL-terminated line
// with no newline and no leading space. Owned by the caller, released with Texte_Free.
typedef struct Texte
{
    int nLignes;
    int tailleLigne;
    char** txt;
} Texte;

// Wraps the first `taille` characters of `chaine` into lines of at most px - 1
// characters. The character at index taille - 1 is placed only when it is a space or a
// newline: pass the length plus one (the terminator) to keep the whole string.
// A px below 2 is taken as 2.
Texte DecoupeTexte(char* chaine, int taille, int px);

// Writes every line to standard output as "\n<index> : <line>".
void PrintTexte(const Texte* txt);

// Frees every line and the table; the record is left empty, so a second call is harmless.
void Texte_Free(Texte* txt);

#endif
