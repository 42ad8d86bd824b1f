// The one place that brings in the PKCS#11 types; include this, never
// p11-kit directly.
//
// Windows modules are built with 1-byte structure packing; p11-kit's header
// already asks for it there, and the explicit push/pop below keeps that true
// whatever header version is installed. (On mingw `unsigned long` is 32-bit,
// so CK_ULONG already has the Windows width.)
#pragma once

#if defined(_WIN32)
#pragma pack(push, 1)
#endif

#include <p11-kit/pkcs11.h>

#if defined(_WIN32)
#pragma pack(pop)
#endif
