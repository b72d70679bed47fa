// SPDX-License-Identifier: MIT
// What the platform's programs (zyvel-directoryd, zyvel-samples, zyvel-session) share: the form
// of their messages, their options and counts, --version, and for the two that serve objects
// their readiness signal and their stop on a signal.
#pragma once

#include "zyvel/text.h"

namespace zyvel::program {

// A program as its messages name it, and the exit status it gives for a wrong command line.
struct Program {
  const char* name;
  int commandLineStatus;
};

// Every message is one line on standard error, "NAME: what went wrong": this writes "NAME: "
// and hands back the stream for the rest, which ends with endl.
TextOutput& error(const Program& program);

// "NAME VERSION", one line on standard output; the status to exit with, 0.
int printVersion(const Program& program);

// A whole decimal number from 0 to `max`; false for anything else, `out` untouched.
bool parseCount(const char* word, long max, long* out);
// The value of a count option such as --bulk: false, with the message "OPTION 'WORD' is not a
// count from 0 to MAX", for anything parseCount() refuses.
bool takeCount(const Program& program, const char* option, const char* word, long max, long* out);

// The message for getopt_long's answer ':' (a value missing) or '?' (an unknown option) about
// argv[optind - 1]; returns the program's status for a wrong command line.
int optionError(const Program& program, int answer, char** argv);
// The message for an argument where none is taken; returns the same status.
int unexpectedArgument(const Program& program, const char* word);

// The value of --ready-fd: an open descriptor, then kept from programs this one starts. False,
// with a message naming the word, for anything else.
bool takeReadyFd(const Program& program, const char* word, int* fd);
// Tells whoever started this program that it answers: one byte, then the descriptor is closed.
void signalReady(int fd);

// SIGTERM and SIGINT make serveForever() return (also when they come before it is called);
// SIGPIPE is ignored, as a peer that went away is an error of that one connection.
void stopServingOnSignals();
bool stopRequested();

}  // namespace zyvel::program
