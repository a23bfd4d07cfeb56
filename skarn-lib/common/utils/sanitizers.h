#pragma once

// SKARN_ASAN and SKARN_TSAN are 1 in a build under AddressSanitizer or
// ThreadSanitizer, else 0. g++ says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__, clang only through __has_feature; code that behaves
// differently under a sanitizer (its allocator, its descriptors) asks here.

#if defined(__SANITIZE_ADDRESS__)
#define SKARN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKARN_ASAN 1
#endif
#endif
#ifndef SKARN_ASAN
#define SKARN_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define SKARN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SKARN_TSAN 1
#endif
#endif
#ifndef SKARN_TSAN
#define SKARN_TSAN 0
#endif
