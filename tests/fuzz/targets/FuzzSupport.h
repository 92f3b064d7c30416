/*
 * FuzzSupport.h --
 *
 *    What every fuzz target shares: a private scratch directory that is
 *    the working directory, a message layer that answers every question
 *    and hint at once, and the input written to a file of that directory.
 *
 *    A target never lets an input name a file outside its scratch
 *    directory: inputs that carry a '/' where the code under test takes a
 *    path are skipped, so a fuzzer never opens a device of this machine.
 */
#ifndef TESTS_FUZZ_FUZZSUPPORT_H
#define TESTS_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

/* Enters the scratch directory and quiets the message layer; once per process. */
void Fuzz_Setup(void);
/* Writes the bytes to the named file of the scratch directory. */
bool Fuzz_WriteFile(const char *name, const uint8_t *data, size_t size);
/* Whether the bytes hold the character. */
bool Fuzz_Holds(const uint8_t *data, size_t size, char c);

#endif
