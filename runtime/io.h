// The codec's view of the runtime: the five file operations, which go to the
// calling thread's I/O table, and the words they take. Nothing else of the
// runtime (contexts, the slot registry, spin locks, the entry hook) is
// visible to the codec's build.
#pragma once

#include <cstdint>

// Open mode word.
constexpr int32_t FLT_IO_RDONLY = 0x0000;
constexpr int32_t FLT_IO_WRONLY = 0x0001;
constexpr int32_t FLT_IO_RDWR = 0x0002;
constexpr int32_t FLT_IO_CREATE = 0x0100;
constexpr int32_t FLT_IO_TRUNC = 0x0200;
constexpr int32_t FLT_IO_BINARY = 0x8000;
// Open share word.
constexpr int32_t FLT_IO_PERM_READ = 0x0100;
constexpr int32_t FLT_IO_PERM_WRITE = 0x0080;
// Seek origins.
constexpr int32_t FLT_SEEK_BEGIN = 0;
constexpr int32_t FLT_SEEK_CURRENT = 1;
constexpr int32_t FLT_SEEK_END = 2;

// Dispatch: the calling thread's table entry with the table's userWord
// appended; -1 when the entry is not set (the fallback context).
int32_t FltIoOpen(const char *name, int32_t mode, int32_t share);
int32_t FltIoRead(int32_t handle, void *buffer, uint32_t count);
int32_t FltIoWrite(int32_t handle, const void *buffer, uint32_t count);
int32_t FltIoSeek(int32_t handle, int32_t offset, int32_t origin);
int32_t FltIoClose(int32_t handle);
