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

#if defined(_WIN32)
#define TAVRIN_EXPORT extern "C" __declspec(dllexport)
#if defined(LOGLIBRARY_BUILDING)
#define LOGLIBRARY_API __declspec(dllexport)
#else
#define LOGLIBRARY_API __declspec(dllimport)
#endif
#define TAVRIN_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define TAVRIN_EXPORT extern "C" __attribute__((visibility("default")))
#define LOGLIBRARY_API __attribute__((visibility("default")))
#define TAVRIN_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif
