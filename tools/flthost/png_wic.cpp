// PNG on Windows through the Windows Imaging Component, a system DLL: the
// Windows build takes the same files as the native one without shipping a
// PNG library. Files are opened with the C library, as every other file of
// flthost is, and handed to WIC as streams. COM (ole32.dll) is loaded at the
// first PNG, not imported: an import makes every start of the program slower,
// about 17 ms under Wine, whether or not it touches a PNG.
#include <windows.h>
#include <wincodec.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host_os.h"
#include "image_files.h"
#include "row_store.h"

namespace {

// Rows asked of WIC per call while decoding.
constexpr int32_t kDecodeBlockRows = 64;

std::string HresultText(const char *what, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    std::string text = std::string(what) + " failed (" + code;
    if (result == WINCODEC_ERR_COMPONENTNOTFOUND || result == WINCODEC_ERR_UNKNOWNIMAGEFORMAT)
        text += ", the Windows Imaging Component cannot read this file";
    else if (result == WINCODEC_ERR_BADIMAGE || result == WINCODEC_ERR_STREAMREAD ||
             result == HRESULT_FROM_WIN32(ERROR_HANDLE_EOF))
        text += ", a damaged file";
    return text + ")";
}

// Releases a COM interface when it goes out of scope.
template <typename T>
class Com {
public:
    Com() = default;
    ~Com() { Reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    T **Out() {
        Reset();
        return &p_;
    }
    T *operator->() const { return p_; }
    T *get() const { return p_; }
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T *p_ = nullptr;
};

// The three COM calls WIC needs, found in ole32.dll once for the process
// (which keeps the library to its end).
struct OleCalls {
    decltype(&CoInitializeEx) initialize = nullptr;
    decltype(&CoUninitialize) uninitialize = nullptr;
    decltype(&CoCreateInstance) createInstance = nullptr;
    std::string error;  // why they are missing; "" when all three are there
};

template <typename T>
bool Find(HMODULE library, const char *name, T *call) {
    *call = reinterpret_cast<T>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    return *call != nullptr;
}

const OleCalls &Ole() {
    static const OleCalls calls = [] {
        OleCalls found;
        // A known DLL: the system's copy, never one beside the program.
        HMODULE library = LoadLibraryW(L"ole32.dll");
        if (!library) {
            found.error = "cannot load ole32.dll, which the Windows Imaging Component needs (" +
                          hostos::SystemMessage(GetLastError()) + ")";
        } else if (!Find(library, "CoInitializeEx", &found.initialize) ||
                   !Find(library, "CoUninitialize", &found.uninitialize) ||
                   !Find(library, "CoCreateInstance", &found.createInstance)) {
            found.error = "ole32.dll lacks a call the Windows Imaging Component needs (" +
                          hostos::SystemMessage(GetLastError()) + ")";
        }
        return found;
    }();
    return calls;
}

// COM for the calling thread (convert runs files on several threads),
// for as long as the reader or writer lives.
class ComThread {
public:
    ComThread() {
        if (Ole().error.empty()) result_ = Ole().initialize(nullptr, COINIT_MULTITHREADED);
    }
    ~ComThread() {
        if (SUCCEEDED(result_)) Ole().uninitialize();
    }

private:
    HRESULT result_ = E_FAIL;
};

// An IStream over a C stream that stays the caller's.
class FileStream : public IStream {
public:
    explicit FileStream(FILE *file) : file_(file) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override {
        if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
            *out = static_cast<IStream *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&refs_));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE Read(void *data, ULONG size, ULONG *done) override {
        size_t got = std::fread(data, 1, size, file_);
        if (done) *done = static_cast<ULONG>(got);
        if (got == size) return S_OK;
        return std::ferror(file_) ? STG_E_READFAULT : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void *data, ULONG size, ULONG *done) override {
        size_t put = std::fwrite(data, 1, size, file_);
        if (done) *done = static_cast<ULONG>(put);
        return put == size ? S_OK : STG_E_WRITEFAULT;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin,
                                   ULARGE_INTEGER *position) override {
        int whence = origin == STREAM_SEEK_SET ? SEEK_SET
                     : origin == STREAM_SEEK_CUR ? SEEK_CUR
                                                 : SEEK_END;
        if (_fseeki64(file_, move.QuadPart, whence) != 0) return STG_E_SEEKERROR;
        if (position) position->QuadPart = static_cast<ULONGLONG>(_ftelli64(file_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *stat, DWORD) override {
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        __int64 here = _ftelli64(file_);
        if (here < 0 || _fseeki64(file_, 0, SEEK_END) != 0) return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(_ftelli64(file_));
        _fseeki64(file_, here, SEEK_SET);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *,
                                     ULARGE_INTEGER *) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return STG_E_INVALIDFUNCTION;
    }
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

private:
    virtual ~FileStream() = default;
    FILE *file_;
    LONG refs_ = 1;
};

HRESULT CreateFactory(Com<IWICImagingFactory> *factory) {
    return Ole().createInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                            IID_IWICImagingFactory, reinterpret_cast<void **>(factory->Out()));
}

// What WIC stores for rows of `channels`: it has no 8-bit gray + alpha, so
// that goes as BGRA.
const GUID &WicFormat(int32_t channels) {
    switch (channels) {
    case 1: return GUID_WICPixelFormat8bppGray;
    case 3: return GUID_WICPixelFormat24bppBGR;
    default: return GUID_WICPixelFormat32bppBGRA;
    }
}

size_t WicBytesPerPixel(int32_t channels) { return channels == 1 ? 1 : channels == 3 ? 3 : 4; }

// Reading goes through BGRA whatever the file holds: Wine converts palette
// images and gray of other depths to BGRA, and not to BGR or 8-bit gray.
const GUID &kWicReadFormat = GUID_WICPixelFormat32bppBGRA;

// Rows between ours (gray, gray + alpha, RGB, RGBA) and WIC's: BGRA read;
// gray, BGR or BGRA written.
void FromWic(const uint8_t *in, uint8_t *out, int32_t channels, int32_t width) {
    for (int32_t x = 0; x < width; ++x, out += channels) {
        switch (channels) {
        case 1: out[0] = in[2]; in += 4; break;
        case 2: out[0] = in[2]; out[1] = in[3]; in += 4; break;
        case 3: out[0] = in[2]; out[1] = in[1]; out[2] = in[0]; in += 4; break;
        default: out[0] = in[2]; out[1] = in[1]; out[2] = in[0]; out[3] = in[3]; in += 4; break;
        }
    }
}

void ToWic(const uint8_t *in, uint8_t *out, int32_t channels, int32_t width) {
    for (int32_t x = 0; x < width; ++x, in += channels) {
        switch (channels) {
        case 1: out[0] = in[0]; out += 1; break;
        case 2: out[0] = out[1] = out[2] = in[0]; out[3] = in[1]; out += 4; break;
        case 3: out[0] = in[2]; out[1] = in[1]; out[2] = in[0]; out += 3; break;
        default: out[0] = in[2]; out[1] = in[1]; out[2] = in[0]; out[3] = in[3]; out += 4; break;
        }
    }
}

uint32_t BigEndian32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// The channels libpng's reader gives the native build for this file: the
// colour type, and alpha where a tRNS chunk comes before the image data.
// WIC hides both, so the header is read here.
bool ChannelsFromHeader(FILE *file, int32_t *channels, std::string *error) {
    uint8_t chunk[8];
    int colourType = -1;
    bool transparency = false;
    if (std::fseek(file, 8, SEEK_SET) != 0) {
        *error = "cannot seek in the file";
        return false;
    }
    for (int i = 0; i < 1000 && std::fread(chunk, 1, 8, file) == 8; ++i) {
        uint32_t length = BigEndian32(chunk);
        if (std::memcmp(chunk + 4, "IHDR", 4) == 0) {
            uint8_t header[13];
            if (length != 13 || std::fread(header, 1, 13, file) != 13) break;
            colourType = header[9];
            length = 0;
        } else if (std::memcmp(chunk + 4, "tRNS", 4) == 0) {
            transparency = true;
        } else if (std::memcmp(chunk + 4, "IDAT", 4) == 0 ||
                   std::memcmp(chunk + 4, "IEND", 4) == 0) {
            break;
        }
        if (length > 0x7FFFFFFF || _fseeki64(file, static_cast<__int64>(length) + 4, SEEK_CUR) != 0)
            break;
    }
    switch (colourType) {
    case 0: *channels = transparency ? 2 : 1; break;
    case 2:
    case 3: *channels = transparency ? 4 : 3; break;
    case 4: *channels = 2; break;
    case 6: *channels = 4; break;
    default: *error = "damaged header (no valid IHDR chunk)"; return false;
    }
    return std::fseek(file, 0, SEEK_SET) == 0;
}

// Decodes the whole file at once into a RowStore (WIC's own decoder holds
// the image until it is released, at the end of Open).
class WicPngReader : public RowReader {
public:
    ~WicPngReader() override {
        if (file_) std::fclose(file_);
    }

    bool Open(const std::string &path, std::string *error) {
        file_ = std::fopen(path.c_str(), "rb");
        if (!file_) {
            *error = hostos::ErrnoText(errno);
            return false;
        }
        if (!Ole().error.empty()) return Bad(error, Ole().error);
        int32_t channels = 0;
        std::string problem;
        if (!ChannelsFromHeader(file_, &channels, &problem)) return Bad(error, problem);

        Com<IWICImagingFactory> factory;
        HRESULT hr = CreateFactory(&factory);
        if (FAILED(hr))
            return Bad(error, HresultText("starting the Windows Imaging Component", hr));
        IStream *stream = new FileStream(file_);
        Com<IWICBitmapDecoder> decoder;
        hr = factory->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.Out());
        stream->Release();
        if (FAILED(hr)) return Bad(error, HresultText("opening the PNG", hr));
        Com<IWICBitmapFrameDecode> frame;
        hr = decoder->GetFrame(0, frame.Out());
        if (FAILED(hr)) return Bad(error, HresultText("reading the PNG", hr));
        UINT width = 0, height = 0;
        hr = frame->GetSize(&width, &height);
        if (FAILED(hr)) return Bad(error, HresultText("reading the PNG", hr));
        if (width < 1 || height < 1 || width > 0x7FFFFFFF || height > 0x7FFFFFFF)
            return Bad(error, "unsupported geometry");
        shape_ = {static_cast<int32_t>(width), static_cast<int32_t>(height), channels};

        Com<IWICFormatConverter> converter;
        hr = factory->CreateFormatConverter(converter.Out());
        if (SUCCEEDED(hr))
            hr = converter->Initialize(frame.get(), kWicReadFormat, WICBitmapDitherTypeNone,
                                       nullptr, 0.0, WICBitmapPaletteTypeCustom);
        if (FAILED(hr)) return Bad(error, HresultText("converting the PNG's pixels", hr));

        const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
        const size_t wicRow = static_cast<size_t>(width) * 4;
        if (wicRow > 0x7FFFFFFF / kDecodeBlockRows) return Bad(error, "rows too wide");
        if (!rows_.Open(rowBytes, shape_.height, error)) return false;
        std::vector<uint8_t> block(wicRow * kDecodeBlockRows), row(rowBytes);
        for (int32_t y = 0; y < shape_.height; y += kDecodeBlockRows) {
            const int32_t count = std::min(kDecodeBlockRows, shape_.height - y);
            WICRect rect{0, y, shape_.width, count};
            hr = converter->CopyPixels(&rect, static_cast<UINT>(wicRow),
                                       static_cast<UINT>(wicRow * static_cast<size_t>(count)),
                                       block.data());
            if (FAILED(hr)) return Bad(error, HresultText("decoding the PNG", hr));
            for (int32_t i = 0; i < count; ++i) {
                FromWic(&block[wicRow * static_cast<size_t>(i)], row.data(), channels,
                        shape_.width);
                if (!rows_.Put(y + i, row.data(), error)) return false;
            }
        }
        std::fclose(file_);
        file_ = nullptr;
        return true;
    }

    bool ReadRow(int32_t index, uint8_t *row) override {
        if (index < 0 || index >= shape_.height) {
            error_ = "row out of range";
            return false;
        }
        return rows_.Get(index, row, &error_);
    }

private:
    // A file that ends early is named as such, as libpng's reader does.
    bool Bad(std::string *error, const std::string &what) {
        *error = (file_ && std::feof(file_) ? "truncated PNG: " : "PNG: ") + what;
        return false;
    }

    ComThread com_;  // first in, last out
    FILE *file_ = nullptr;
    RowStore rows_;
};

class WicPngWriter : public RowWriter {
public:
    ~WicPngWriter() override {
        frame_.Reset();
        encoder_.Reset();
        factory_.Reset();
    }

    bool Start(FILE *out, const ImageShape &shape) {
        shape_ = shape;
        if (!Ole().error.empty()) return Fail(Ole().error);
        HRESULT hr = CreateFactory(&factory_);
        if (FAILED(hr)) return Fail(HresultText("starting the Windows Imaging Component", hr));
        hr = factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder_.Out());
        if (FAILED(hr)) return Fail(HresultText("creating the PNG encoder", hr));
        IStream *stream = new FileStream(out);
        hr = encoder_->Initialize(stream, WICBitmapEncoderNoCache);
        stream->Release();
        if (FAILED(hr)) return Fail(HresultText("starting the PNG", hr));
        Com<IPropertyBag2> options;
        hr = encoder_->CreateNewFrame(frame_.Out(), options.Out());
        if (SUCCEEDED(hr)) hr = frame_->Initialize(options.get());
        if (SUCCEEDED(hr))
            hr = frame_->SetSize(static_cast<UINT>(shape.width), static_cast<UINT>(shape.height));
        WICPixelFormatGUID format = WicFormat(shape.channels);
        if (SUCCEEDED(hr)) hr = frame_->SetPixelFormat(&format);
        if (FAILED(hr)) return Fail(HresultText("starting the PNG", hr));
        if (format != WicFormat(shape.channels))
            return Fail("the Windows Imaging Component cannot write these pixels");
        wicRow_.resize(static_cast<size_t>(shape.width) * WicBytesPerPixel(shape.channels));
        return true;
    }

    bool WriteRow(const uint8_t *row) override {
        ToWic(row, wicRow_.data(), shape_.channels, shape_.width);
        HRESULT hr = frame_->WritePixels(1, static_cast<UINT>(wicRow_.size()),
                                         static_cast<UINT>(wicRow_.size()), wicRow_.data());
        return SUCCEEDED(hr) || Fail(HresultText("writing the PNG", hr));
    }

    bool Finish() override {
        HRESULT hr = frame_->Commit();
        if (SUCCEEDED(hr)) hr = encoder_->Commit();
        return SUCCEEDED(hr) || Fail(HresultText("finishing the PNG", hr));
    }

private:
    bool Fail(const std::string &what) {
        error_ = "PNG: " + what;
        return false;
    }

    ComThread com_;  // first in, last out
    Com<IWICImagingFactory> factory_;
    Com<IWICBitmapEncoder> encoder_;
    Com<IWICBitmapFrameEncode> frame_;
    ImageShape shape_;
    std::vector<uint8_t> wicRow_;
};

}  // namespace

bool PngSupported() { return true; }

void SetPngLevel(int) {}  // not offered: WIC has no compression level

std::unique_ptr<RowWriter> MakePngWriter(FILE *out, const ImageShape &shape, std::string *error) {
    auto writer = std::make_unique<WicPngWriter>();
    if (!writer->Start(out, shape)) {
        *error = writer->error();
        return nullptr;
    }
    return writer;
}

std::unique_ptr<RowReader> OpenPngReader(const std::string &path, std::string *error) {
    auto reader = std::make_unique<WicPngReader>();
    if (!reader->Open(path, error)) return nullptr;
    return reader;
}
