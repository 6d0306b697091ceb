/* Export control for the public interface of libtarvik. */
#ifndef TARVIK_VISIBILITY_H
#define TARVIK_VISIBILITY_H

/* The library is built with hidden default visibility; only declarations
 * marked TVK_API leave the shared object. */
#if defined(TARVIK_BUILDING_LIBRARY) && defined(__GNUC__)
#define TVK_API __attribute__((visibility("default")))
#else
#define TVK_API
#endif

/* No exported function throws; C++ callers may rely on that. */
#ifdef __cplusplus
#define TVK_BEGIN_DECLS extern "C" {
#define TVK_END_DECLS }
#define TVK_NOEXCEPT noexcept
#else
#define TVK_BEGIN_DECLS
#define TVK_END_DECLS
#define TVK_NOEXCEPT
#endif

#endif
