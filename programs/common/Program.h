// SPDX-License-Identifier: MIT
// What the programs that serve objects (the directory, the sample host) share: their options,
// their readiness signal and their stop on a signal.
#pragma once

namespace zyvel::program {

// A whole decimal number from 0 to `max`; false for anything else, `out` untouched.
bool parseCount(const char* word, long max, long* out);

// The value of --ready-fd: an open descriptor, then kept from programs this one starts. False,
// with a message naming `program` and the word, for anything else.
bool takeReadyFd(const char* program, const char* word, int* fd);

// Tells whoever started this program that it answers: one byte, then the descriptor is closed.
void signalReady(int fd);

// SIGTERM and SIGINT make serveForever() return (also when they come before it is called);
// SIGPIPE is ignored, as a peer that went away is an error of that one connection.
void stopServingOnSignals();
bool stopRequested();

// The message for getopt_long's answer ':' (a value missing) or '?' (an unknown option) about
// argv[optind - 1]; returns the exit status of a command-line error.
int optionError(const char* program, int answer, char** argv);

// The message for an argument where none is taken; returns the same status.
int unexpectedArgument(const char* program, const char* word);

}  // namespace zyvel::program
