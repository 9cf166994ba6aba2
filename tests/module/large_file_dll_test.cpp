// The largest verbatim image of one-byte samples the header can describe,
// 32767 x 32767 RGB (3.2 GB, past 2 GiB), loaded through the built module
// and its own file operations (sgiflt.dll under Wine, libsgiflt.so
// natively). The file is sparse: zeros but for the header and a few rows
// with known bytes, which the sink checks as they pass; no image is held.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "sgiflt.h"
#include "support/load_request.h"

namespace {

using Bytes = std::vector<uint8_t>;
using LoadFn = int32_t(FLT_CDECL *)(FltLoadRequest *);

constexpr int32_t kSide = 32767;
constexpr int64_t kPlane = int64_t{kSide} * kSide;
constexpr int64_t kFileSize = 512 + 3 * kPlane;

// Sample x of channel row (y, c) where the file holds known bytes.
uint8_t Known(int32_t x, int32_t y, int32_t c) { return static_cast<uint8_t>(7 * x + y + 50 * c + 1); }

// Rows at both ends of the file and on both sides of 2^31 (plane 2 starts
// at 2 147 353 090; its row 3 crosses 2^31).
const std::vector<std::pair<int32_t, int32_t>> kKnownRows = {
    {0, 0}, {kSide - 1, 0}, {kSide - 1, 1}, {2, 2}, {3, 2}, {4, 2}, {kSide - 2, 2}, {kSide - 1, 2}};

Bytes Header() {
    Bytes h(512, 0);
    const uint8_t head[] = {0x01, 0xDA, 0, 1, 0, 3, 0x7F, 0xFF, 0x7F, 0xFF, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0xFF};
    std::memcpy(h.data(), head, sizeof head);
    return h;
}

// A sparse file of `size` bytes with `pieces` written at their offsets.
bool MakeSparseFile(const std::string &path, int64_t size, const std::map<int64_t, Bytes> &pieces) {
#if defined(_WIN32)
    const HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD ignored = 0;
    DeviceIoControl(f, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = size;
    bool ok = SetFilePointerEx(f, at, nullptr, FILE_BEGIN) && SetEndOfFile(f);
    for (const auto &[offset, bytes] : pieces) {
        at.QuadPart = offset;
        DWORD put = 0;
        ok = ok && SetFilePointerEx(f, at, nullptr, FILE_BEGIN) &&
             WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
    }
    return CloseHandle(f) && ok;
#else
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    for (const auto &[offset, bytes] : pieces)
        ok = ok && pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(bytes.size());
    return ::close(fd) == 0 && ok;
#endif
}

struct Check {
    int32_t next = kSide - 1;
    long rows = 0, wrong = 0;
    std::string firstWrong;
    Bytes expected = Bytes(3 * static_cast<size_t>(kSide));
};

int32_t FLT_CDECL Sink(FltWord, FltBitmap *, uint8_t *row, int32_t flags, int32_t y, int32_t, FltWord user) {
    Check &k = *reinterpret_cast<Check *>(user);
    std::fill(k.expected.begin(), k.expected.end(), 0);
    for (const auto &[ky, kc] : kKnownRows)
        if (ky == y)
            for (int32_t x = 0; x < kSide; ++x) k.expected[static_cast<size_t>(3 * x + kc)] = Known(x, y, kc);
    const int32_t wantFlags = 3 | (y == kSide - 1 ? 4 : 0) | (y == 0 ? 8 : 0);
    if (y != k.next || flags != wantFlags || std::memcmp(row, k.expected.data(), k.expected.size()) != 0) {
        if (k.wrong++ == 0) k.firstWrong = "row " + std::to_string(y) + " flags " + std::to_string(flags);
    }
    k.next = y - 1;
    ++k.rows;
    return FLT_SUCCESS;
}

TEST(LargeFile, TheLargestVerbatimImageLoadsFromASparseFile) {
    const std::string path = "large_file_dll_test.sgi";
    std::map<int64_t, Bytes> pieces = {{0, Header()}};
    for (const auto &[y, c] : kKnownRows) {
        Bytes row(kSide);
        for (int32_t x = 0; x < kSide; ++x) row[static_cast<size_t>(x)] = Known(x, y, c);
        pieces[512 + c * kPlane + int64_t{y} * kSide] = row;
    }
    ASSERT_TRUE(MakeSparseFile(path, kFileSize, pieces));

#if defined(_WIN32)
    const HMODULE module = LoadLibraryA(SGIFLT_MODULE_NAME);
    ASSERT_NE(module, nullptr);
    auto load = reinterpret_cast<LoadFn>(reinterpret_cast<void *>(GetProcAddress(module, "fltLoad")));
#else
    void *module = dlopen(SGIFLT_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr);
    auto load = reinterpret_cast<LoadFn>(dlsym(module, "fltLoad"));
#endif
    ASSERT_NE(load, nullptr);
    Check check;
    FltBitmap bitmap;
    FltLoadRequest request = flttest::LoadRequest(path.c_str(), &bitmap, kSide, kSide, 24, Sink, &check);
    EXPECT_EQ(load(&request), FLT_SUCCESS);
    EXPECT_EQ(check.rows, kSide);
    EXPECT_EQ(check.wrong, 0) << "first: " << check.firstWrong;
#if defined(_WIN32)
    FreeLibrary(module);
#else
    dlclose(module);
#endif
    std::remove(path.c_str());
}

}  // namespace
