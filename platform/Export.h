#pragma once

// Symbol visibility and printf checking for the shared libraries of this tree. This is the one
// header outside the platform backends that tests which operating system it is built for.
//
//   TAVRIN_EXPORT        a C entry point of the module (StartPlugin, StopPlugin): exported by
//                        name, undecorated, with the platform's default C calling convention.
//   LOGLIBRARY_API       a declaration of the host library (LogLibrary): exported while that
//                        library is built (LOGLIBRARY_BUILDING defined), imported elsewhere.
//   TAVRIN_PRINTF(f, a)  the function takes a printf format as argument f and its values from
//                        argument a on (count `this` as argument 1 in member functions).
//   TAVRIN_THISCALL      the calling convention of a C++ member function that is not variadic,
//                        for a plain function pointer that takes `this` as its first argument:
//                        thiscall on 32-bit Windows (`this` in ECX, the callee pops the rest),
//                        the C convention elsewhere. Variadic members use the C convention with
//                        `this` first on every platform.

#if defined(_WIN32)
#define TAVRIN_EXPORT extern "C" __declspec(dllexport)
#if defined(LOGLIBRARY_BUILDING)
#define LOGLIBRARY_API __declspec(dllexport)
#else
#define LOGLIBRARY_API __declspec(dllimport)
#endif
#define TAVRIN_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#if defined(__i386__)
#define TAVRIN_THISCALL __attribute__((thiscall))
#else
#define TAVRIN_THISCALL
#endif
#else
#define TAVRIN_EXPORT extern "C" __attribute__((visibility("default")))
#define LOGLIBRARY_API __attribute__((visibility("default")))
#define TAVRIN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#define TAVRIN_THISCALL
#endif
