// A load request as a host makes one, for tests that see only the public
// header: the descriptor of a `width` x `height` image of `bitsPerPixel`,
// rows to `sink` with `user` as its user data. `bitmap` must outlive it.
#pragma once

#include "sgiflt.h"

namespace flttest {

inline FltLoadRequest LoadRequest(const char *path, FltBitmap *bitmap, int32_t width, int32_t height,
                                  int32_t bitsPerPixel, FltRowSink sink, void *user = nullptr) {
    *bitmap = FltBitmap{};
    bitmap->width = width;
    bitmap->height = height;
    bitmap->bitsPerPixel = bitsPerPixel;
    FltLoadRequest request{};
    request.fileName = path;
    request.bitmap = bitmap;
    request.rowSink = sink;
    request.userData = reinterpret_cast<FltWord>(user);
    return request;
}

}  // namespace flttest
