/*
 * Stream buffers that read gzip or zlib data and write gzip data through zlib, one block at a
 * time. Reading goes through underflow, which pulls a block from the source, decides once whether
 * the input is compressed, and then either swaps the block through or inflates it into the get
 * area. Writing fills a block that overflow hands to deflateLoop, which pushes the output to the
 * sink; sync ends a gzip member and close ends the last one. Failures of zlib leave as Exception,
 * while a sink that takes too little shows in the return values.
 */
#include "tavrin/zstr/zstr.h"

#include <zlib.h>

#include <cstring>
#include <utility>

namespace zstr {

namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

// Codes outside the list appear as numbers: Z_NEED_DICT, which is 2, gives "[2]: ".
std::string codeName(int code) {
  switch(code) {
    case Z_STREAM_ERROR:
      return "Z_STREAM_ERROR: ";
    case Z_DATA_ERROR:
      return "Z_DATA_ERROR: ";
    case Z_MEM_ERROR:
      return "Z_MEM_ERROR: ";
    case Z_BUF_ERROR:
      return "Z_BUF_ERROR: ";
    case Z_VERSION_ERROR:
      return "Z_VERSION_ERROR: ";
    default:
      return "[" + std::to_string(code) + "]: ";
  }
}

}  // namespace

// The text is copied into the runtime error, so the exception stays valid after the stream it came
// from has been ended.
Exception::Exception(const z_stream_s* stream, int code)
    : std::runtime_error("zlib: " + codeName(code) + (stream != nullptr && stream->msg != nullptr ? stream->msg : "")) {
}

Exception::Exception(int code, const std::string& text) : std::runtime_error("zlib: " + codeName(code) + text) {}

Exception::~Exception() = default;

namespace detail {

// One zlib stream and its direction; always ended with the matching call.
class ZStream {
public:
  explicit ZStream(bool inflating) : inflating_(inflating) {
    // Zeroed allocator fields make zlib use its own allocator.
    std::memset(&stream, 0, sizeof stream);
    // 15 selects the largest window, 32 KiB. Adding 32 lets inflate accept either a gzip or a zlib
    // header; adding 16 makes deflate write a gzip one.
    int ret = inflating ? inflateInit2(&stream, 15 + 32)
                        : deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if(ret != Z_OK)
      throw Exception(&stream, ret);
  }
  ~ZStream() {
    if(inflating_)
      inflateEnd(&stream);
    else
      deflateEnd(&stream);
  }
  // zlib's internal state points back to this z_stream, so the object must stay where it was made.
  ZStream(const ZStream&) = delete;
  ZStream& operator=(const ZStream&) = delete;

  z_stream stream;

private:
  bool inflating_;
};

}  // namespace detail

istreambuf::istreambuf(std::streambuf* source)
    : source_(source),
      inBlock_(new char[kBlockSize]),
      inStart_(inBlock_.get()),
      inEnd_(inBlock_.get()),
      outBlock_(new char[kBlockSize]),
      blockSize_(kBlockSize) {
  setg(outBlock_.get(), outBlock_.get(), outBlock_.get());
}

// Defined here because deleting inflater_ needs the complete ZStream, which the header only
// declares.
istreambuf::~istreambuf() = default;

istreambuf::int_type istreambuf::underflow() {
  if(gptr() != egptr())
    return traits_type::to_int_type(*gptr());
  char* freeStart = outBlock_.get();
  // A round may yield no output, as with an empty member, and an empty get area would read as the
  // end of input, so the loop runs on until there is some.
  while(freeStart == outBlock_.get()) {
    bool sourceEnded = false;
    if(inStart_ == inEnd_) {
      inStart_ = inEnd_ = inBlock_.get();
      std::streamsize n = source_->sgetn(inBlock_.get(), static_cast<std::streamsize>(blockSize_));
      inEnd_ += n > 0 ? n : 0;
      if(inEnd_ == inStart_) {
        // A live inflater may still hold output; without one the input is complete.
        if(!inflater_)
          break;
        sourceEnded = true;
      }
    }
    if(autoDetect_ && !detectionDone_) {
      detectionDone_ = true;
      const auto* b = reinterpret_cast<const unsigned char*>(inStart_);
      bool compressed =
          inEnd_ - inStart_ >= 2
          && ((b[0] == 0x1f && b[1] == 0x8b) || (b[0] == 0x78 && (b[1] == 0x01 || b[1] == 0x9c || b[1] == 0xda)));
      passThrough_ = !compressed;
    }
    if(passThrough_) {
      // The swap saves a copy: the block just read becomes the get area, and inEnd_, which now
      // points into outBlock_, marks its end.
      std::swap(inBlock_, outBlock_);
      freeStart = inEnd_;
      inStart_ = inEnd_ = inBlock_.get();
      continue;
    }
    if(!inflater_)
      inflater_ = std::make_unique<detail::ZStream>(true);
    z_stream& zs = inflater_->stream;
    zs.next_in = reinterpret_cast<Bytef*>(inStart_);
    zs.avail_in = static_cast<uInt>(inEnd_ - inStart_);
    zs.next_out = reinterpret_cast<Bytef*>(freeStart);
    zs.avail_out = static_cast<uInt>(outBlock_.get() + blockSize_ - freeStart);
    int ret = inflate(&zs, Z_NO_FLUSH);
    char* produced = reinterpret_cast<char*>(zs.next_out);
    if(sourceEnded && (ret == Z_BUF_ERROR || (ret == Z_OK && produced == freeStart)))
      throw Exception(Z_BUF_ERROR, "compressed input ends inside a member");
    if(ret != Z_OK && ret != Z_STREAM_END)
      throw Exception(&zs, ret);
    // Input left over stays for the next call, which matters when one block holds the end of a
    // member and the start of another.
    inStart_ = reinterpret_cast<char*>(zs.next_in);
    inEnd_ = inStart_ + zs.avail_in;
    freeStart = produced;
    if(ret == Z_STREAM_END)
      inflater_.reset();  // a following member starts a new inflater
  }
  setg(outBlock_.get(), outBlock_.get(), freeStart);
  return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

ostreambuf::ostreambuf(std::streambuf* sink)
    : sink_(sink),
      inBlock_(new char[kBlockSize]),
      outBlock_(new char[kBlockSize]),
      deflater_(std::make_unique<detail::ZStream>(false)),
      blockSize_(kBlockSize) {
  setp(inBlock_.get(), inBlock_.get() + blockSize_);
}

ostreambuf::~ostreambuf() {
  try {
    close();
  } catch(...) {
    // A destructor reports nothing; close() is there for callers that need the result.
  }
}

// Runs deflate until it has nothing more to give for this flush mode, passing each output block
// on. Returns -1 when the sink takes less than it was offered.
int ostreambuf::deflateLoop(int flush) {
  z_stream& zs = deflater_->stream;
  while(true) {
    zs.next_out = reinterpret_cast<Bytef*>(outBlock_.get());
    zs.avail_out = static_cast<uInt>(blockSize_);
    int ret = deflate(&zs, flush);
    if(ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR)
      throw Exception(&zs, ret);
    std::streamsize produced = reinterpret_cast<char*>(zs.next_out) - outBlock_.get();
    std::streamsize written = sink_->sputn(outBlock_.get(), produced);
    if(written != produced)
      return -1;
    // Z_BUF_ERROR only means that no progress was possible, so here it ends the loop normally.
    if(ret == Z_STREAM_END || ret == Z_BUF_ERROR || written == 0)
      return 0;
  }
}

ostreambuf::int_type ostreambuf::overflow(int_type c) {
  if(closed_)
    return traits_type::eof();
  z_stream& zs = deflater_->stream;
  zs.next_in = reinterpret_cast<Bytef*>(pbase());
  zs.avail_in = static_cast<uInt>(pptr() - pbase());
  while(zs.avail_in > 0) {
    if(deflateLoop(Z_NO_FLUSH) != 0) {
      setp(nullptr, nullptr);
      return traits_type::eof();
    }
  }
  setp(inBlock_.get(), inBlock_.get() + blockSize_);
  // This returns eof on success too, so sync tells a failure by the null put area instead.
  if(traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::eof();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int ostreambuf::sync() {
  if(closed_)
    return -1;
  overflow(traits_type::eof());
  if(pptr() == nullptr)
    return -1;
  z_stream& zs = deflater_->stream;
  zs.next_in = nullptr;
  zs.avail_in = 0;
  if(deflateLoop(Z_FINISH) != 0)
    return -1;
  // Keeps the settings and starts a new member for whatever is written next.
  deflateReset(&zs);
  return 0;
}

int ostreambuf::close() {
  if(closed_)
    return 0;
  // The sync must come before closed_ is set, because sync and overflow refuse to work once it is.
  int result = sync();
  closed_ = true;
  setp(nullptr, nullptr);
  return result;
}

}  // namespace zstr
