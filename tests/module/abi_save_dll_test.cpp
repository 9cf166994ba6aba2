// fltSave as a host sees it: the built module loaded at run time, and the
// request handed over as the host's raw packed bytes, with the conversion
// functions at odd offsets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "sgiflt.h"

namespace {

using Bytes = std::vector<uint8_t>;
using SaveFn = int32_t(FLT_CDECL *)(FltSaveRequest *);

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only where pointers have 4 bytes. The three fields follow each other without padding,
// 1427 + 4 = 1431 and 1431 + 4 = 1435, so the record ends no earlier than 1439.
static_assert(offsetof(FltSaveRequest, convStart) == 1427, "start at 1427");
static_assert(offsetof(FltSaveRequest, convEnd) == 1431, "end at 1431");
static_assert(offsetof(FltSaveRequest, convRow) == 1435, "row at 1435");
#endif

// Loads on construction and unloads on destruction, so the function pointers taken from it must
// not outlive it. The test checks handle itself, since Find does not.
struct Module {
#if defined(_WIN32)
    HMODULE handle = LoadLibraryA(SGIFLT_MODULE_NAME);
    ~Module() {
        if (handle) FreeLibrary(handle);
    }
    void *Find(const char *name) const {
        return reinterpret_cast<void *>(GetProcAddress(handle, name));
    }
    void *FindOrdinal(int ordinal) const {
        return reinterpret_cast<void *>(GetProcAddress(handle, MAKEINTRESOURCEA(ordinal)));
    }
#else
    void *handle = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Module() {
        if (handle) dlclose(handle);
    }
    void *Find(const char *name) const { return dlsym(handle, name); }
#endif
};

// What the host's conversion saw.
struct Seen {
    // Kept as an address, to tell whether Start was handed the field inside the request or a copy
    // of it.
    FltWord *flagsAddr = nullptr;
    FltWord arg1 = 0, arg2 = 0, rowFlags = 0;
    // Nothing resets these counts, so another save in this program would add to them.
    int starts = 0, rows = 0, ends = 0;
} seen;

// Two interleaved pixels, (10, 20, 30) and (40, 50, 60) in hex. Static, because the module still
// reads the buffer after Start has returned.
uint8_t converted[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

int32_t FLT_CDECL Start(FltBitmap *, FltWord *handle, int32_t, FltWord *flags, uint8_t **buffer,
                        int32_t, FltWord arg1, FltWord arg2, FltWord *extra) {
    ++seen.starts;
    seen.flagsAddr = flags;
    seen.arg1 = arg1;
    seen.arg2 = arg2;
    *handle = 7;
    *extra = 9;
    *buffer = converted;
    return FLT_SUCCESS;
}

// Leaves the buffer alone, as Start already supplied the finished row. rowFlags keeps the value
// from the last call.
int32_t FLT_CDECL Row(FltBitmap *, FltWord, uint8_t *, int32_t, int32_t, FltWord flags, FltWord,
                      FltWord, FltWord) {
    ++seen.rows;
    seen.rowFlags = flags;
    return FLT_SUCCESS;
}

// Has nothing to release, since the buffer is static.
int32_t FLT_CDECL End(FltBitmap *, FltWord *, FltWord *, uint8_t **, FltWord *) {
    ++seen.ends;
    return FLT_SUCCESS;
}

// Takes a raw offset and copies bytewise, because the conversion functions sit at odd offsets.
template <typename T>
void Put(Bytes &raw, size_t at, T value) {
    std::memcpy(raw.data() + at, &value, sizeof value);
}

TEST(AbiSave, RawPackedRequestIsReadWithoutBeingChanged) {
    Module module;
    ASSERT_NE(module.handle, nullptr);
    auto save = reinterpret_cast<SaveFn>(module.Find("fltSave"));
    ASSERT_NE(save, nullptr);
#if defined(_WIN32)
    EXPECT_EQ(module.FindOrdinal(102), reinterpret_cast<void *>(save));
#endif

    // Must live until the save returns: the request holds only a pointer to its characters.
    const std::string name = "abi_save_dll_test.sgi";
    FltBitmap bitmap{};
    bitmap.width = 2;
    bitmap.height = 1;
    bitmap.bitsPerPixel = 24;
    bitmap.orientation = 2;

    // The host's record, sentinel-filled beyond every field, and placed at
    // an odd address so nothing in it is aligned.
    Bytes storage(1 + sizeof(FltSaveRequest) + 64, 0xA5);
    // Serves twice: as the source of the request and, left untouched afterwards, as the picture of
    // what it must still look like.
    Bytes raw(sizeof(FltSaveRequest) + 64, 0xA5);
    Put(raw, offsetof(FltSaveRequest, fileName), name.c_str());
    Put(raw, offsetof(FltSaveRequest, bitmap), &bitmap);
    Put(raw, offsetof(FltSaveRequest, bitsPerPixel), int32_t{24});
    Put(raw, offsetof(FltSaveRequest, format), int32_t{FLT_FORMAT_SGI});
    // Three different values, so that passing one argument in place of another shows in seen.
    Put(raw, offsetof(FltSaveRequest, convFlags), FltWord{0x11});
    Put(raw, offsetof(FltSaveRequest, convArg1), FltWord{0x22});
    Put(raw, offsetof(FltSaveRequest, convArg2), FltWord{0x33});
    Put(raw, offsetof(FltSaveRequest, convStart), &Start);
    Put(raw, offsetof(FltSaveRequest, convEnd), &End);
    Put(raw, offsetof(FltSaveRequest, convRow), &Row);
    ASSERT_GE(raw.size(), 1439u);
    // The vector's memory starts at an even address, so one byte further is odd. storage has
    // exactly that one byte more than raw.
    std::memcpy(storage.data() + 1, raw.data(), raw.size());
    uint8_t *request = storage.data() + 1;

    ASSERT_EQ(save(reinterpret_cast<FltSaveRequest *>(request)), FLT_SUCCESS);
    // Covers the 64 filler bytes behind the record as well as its fields.
    EXPECT_EQ(0, std::memcmp(request, raw.data(), raw.size())) << "the request changed";
    // The byte just before the request, which the comparison above does not reach.
    EXPECT_EQ(storage[0], 0xA5);

    EXPECT_EQ(seen.starts, 1);
    // The image has one row and three channels, and the row function is expected once for each
    // channel.
    EXPECT_EQ(seen.rows, 3);
    EXPECT_EQ(seen.ends, 1);
    // The module must pass on a pointer into the host's own record, even though that address may
    // be unaligned.
    EXPECT_EQ(static_cast<void *>(seen.flagsAddr), request + offsetof(FltSaveRequest, convFlags));
    EXPECT_EQ(seen.arg1, 0x22u);
    EXPECT_EQ(seen.arg2, 0x33u);
    EXPECT_EQ(seen.rowFlags, 0x11u);

    std::ifstream in(name, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    std::remove(name.c_str());
    // A 512-byte header and 2 * 1 * 3 = 6 samples.
    ASSERT_EQ(file.size(), 518u);
    // Big-endian: the magic 0x01DA, storage 0 for verbatim, one byte per channel, three
    // dimensions, then width 2, height 1 and three channels.
    const Bytes head = {0x01, 0xDA, 0x00, 0x01, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x03};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 12), head);
    // The samples are stored plane by plane, so the first channel of both pixels, 0x10 and 0x40,
    // comes before the second.
    EXPECT_EQ(Bytes(file.begin() + 512, file.end()), Bytes({0x10, 0x40, 0x20, 0x50, 0x30, 0x60}));
}

}  // namespace
