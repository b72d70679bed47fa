// SPDX-License-Identifier: MIT
// What every public header of the platform needs first: the language level it is written for,
// and the mark on what the shared library exports (everything else in it stays hidden).
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "zyvel's headers need C++20 or later: compile with -std=c++20"
#endif

#define ZYVEL_EXPORT __attribute__((visibility("default")))
