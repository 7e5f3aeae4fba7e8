// SPDX-License-Identifier: MIT
// Force-included (-include) ahead of a translation unit by
// scripts/check-ilp32-types.sh: after the system headers have declared
// everything with glibc's types, the names a source file writes itself stand
// for the widths 32-bit bionic (armeabi-v7a) gives them. There dev_t, ino_t
// and off_t are 32 bits and mode_t 16, while struct stat's st_dev and st_ino
// are unsigned long long, st_size long long and st_mode unsigned int.
// glibc keeps each of these pairs alike on every ABI, so neither the native
// build nor the armhf cross build sees a brace initialiser that narrows one
// into the other; with these in place the compiler does.
//
// What this cannot stand for: the width of long and size_t themselves, and
// time_t, which libc takes by pointer (a name standing for another width
// would no longer match its declarations). The armhf cross build (ILP32,
// 32-bit time_t) has those as bionic does.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define dev_t uint32_t
#define ino_t uint32_t
#define off_t int32_t
#define mode_t uint16_t
