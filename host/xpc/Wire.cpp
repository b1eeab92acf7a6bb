/*
 * Turns dictionaries into wire frames and cuts a received byte stream back into frames. On the way
 * out, encodeFrame walks the object tree with FrameEncoder, which fills an OutgoingFrame with
 * inline bytes, a list of pieces in wire order and the descriptors to send; iovecs then serves the
 * unsent rest. On the way in, the caller repeats prepare, addDescriptor for what came with the
 * read, commit, and next until it gives nothing. FrameReader matches descriptors to frames by
 * stream offset, and BodyDecoder rebuilds the values. Large data values share the receive buffer,
 * so its reference count decides whether it may be reused.
 */
#include "xpc/Wire.h"

#include <cstring>
#include <limits>

namespace xpc {

namespace {

// The first byte of an encoded value. Both ends must agree on these numbers, so a changed one
// makes existing peers misread the body.
enum Tag : std::uint8_t {
  tagNull = 0,
  tagBool = 1,
  tagInt64 = 2,
  tagUInt64 = 3,
  tagDate = 4,
  tagString = 5,
  tagData = 6,
  tagFd = 7,
  tagArray = 8,
  tagDictionary = 9,
  tagEndpoint = 10,
};

// Data values at least this large are sent from their own bytes, not copied.
constexpr std::size_t kExternalDataSize = 16 * 1024;
// Received data values smaller than this are copied out of the receive buffer
// so that a kept value does not hold the whole buffer alive.
constexpr std::size_t kSharedDataSize = 4 * 1024;
// Room for a frame's inline bytes made up front, so that a small message is
// encoded into one allocation rather than growing through several.
constexpr std::size_t kInitialInlineCapacity = 512;

// The lowest byte goes first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void putU32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putU64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

std::uint64_t getU64(const std::uint8_t* in) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace

// Small content is appended to inline_, and large data becomes a piece of its own. Inline pieces
// are kept as offsets, because inline_ may reallocate while the encoding goes on.
class FrameEncoder {
 public:
  explicit FrameEncoder(OutgoingFrame& frame) : frame_(frame) {}

  void bytes(const void* data, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    frame_.inline_.insert(frame_.inline_.end(), p, p + length);
  }
  void u8(std::uint8_t value) { frame_.inline_.push_back(value); }
  // Takes a size_t so that an oversized length or count is refused here rather than cut to its low
  // 32 bits.
  void u32(std::size_t value) {
    if (value > UINT32_MAX) throw std::invalid_argument("value too large for an XPC frame");
    std::uint8_t out[4];
    putU32(out, static_cast<std::uint32_t>(value));
    bytes(out, 4);
  }
  void u64(std::uint64_t value) {
    std::uint8_t out[8];
    putU64(out, value);
    bytes(out, 8);
  }
  // The inline bytes written so far must become a piece first, or the data would go out ahead of
  // its own tag and length. The owner is kept because the piece holds only a raw pointer.
  void external(const std::uint8_t* data, std::size_t length, std::shared_ptr<const void> owner) {
    closeInline();
    frame_.pieces_.push_back({data, 0, length});
    frame_.keepAlive_.push_back(owner);
    inlineStart_ = frame_.inline_.size();
  }
  // Records the inline bytes since the last piece, if there are any. A dictionary with the key "a"
  // and 20000 bytes of data gives an inline piece of 32 bytes (header 17, tag and count 5, key 5,
  // data tag and length 5), then the external piece; the final call finds nothing left to add.
  void closeInline() {
    if (frame_.inline_.size() > inlineStart_)
      frame_.pieces_.push_back({nullptr, inlineStart_, frame_.inline_.size() - inlineStart_});
    inlineStart_ = frame_.inline_.size();
  }
  void descriptor(const Object::SharedFd& fd) {
    if (!fd || !fd->valid()) throw std::invalid_argument("closed descriptor in an XPC message");
    if (frame_.descriptors_.size() >= kMaxFramesDescriptors)
      throw std::invalid_argument("too many descriptors in one XPC message");
    // The index is written before the descriptor is appended, so the first one gets 0. The shared
    // owner is kept so that the raw number stays open until the frame is gone.
    u32(frame_.descriptors_.size());
    frame_.descriptors_.push_back(fd->get());
    frame_.keepAlive_.push_back(fd);
  }

  // The root has depth 0, so a value at depth 64 is still accepted and one at 65 is refused; the
  // decoder applies the same limit. An exception in the middle loses only the frame being built,
  // which is local to encodeFrame.
  void value(const xpc_object_t& object, std::size_t depth) {
    if (depth > kMaxNestingDepth) throw std::invalid_argument("XPC message nested too deeply");
    switch (xpc_get_type(object)) {
      case Type::null:
        u8(tagNull);
        break;
      case Type::boolean:
        u8(tagBool);
        u8(std::get<bool>(object->value) ? 1 : 0);
        break;
      case Type::int64:
        u8(tagInt64);
        u64(static_cast<std::uint64_t>(std::get<std::int64_t>(object->value)));
        break;
      case Type::date:
        u8(tagDate);
        u64(static_cast<std::uint64_t>(std::get<std::int64_t>(object->value)));
        break;
      case Type::uint64:
        u8(tagUInt64);
        u64(std::get<std::uint64_t>(object->value));
        break;
      case Type::string: {
        const auto& text = std::get<std::string>(object->value);
        u8(tagString);
        u32(text.size());
        bytes(text.data(), text.size());
        break;
      }
      case Type::data: {
        const auto& data = std::get<Object::Bytes>(object->value);
        u8(tagData);
        u32(data.length);
        // The bytes on the wire are the same either way; only their place in the sender's memory
        // differs.
        if (data.length >= kExternalDataSize)
          external(data.pointer, data.length, data.storage);
        else
          bytes(data.pointer, data.length);
        break;
      }
      case Type::fd:
        u8(tagFd);
        descriptor(std::get<Object::SharedFd>(object->value));
        break;
      case Type::endpoint:
        u8(tagEndpoint);
        descriptor(std::get<Object::SharedFd>(object->value));
        break;
      case Type::array: {
        const auto& values = std::get<Object::Array>(object->value);
        u8(tagArray);
        u32(values.size());
        for (const auto& element : values) value(element, depth + 1);
        break;
      }
      case Type::dictionary: {
        const auto& values = std::get<Object::Dictionary>(object->value);
        u8(tagDictionary);
        u32(values.size());
        for (const auto& [key, element] : values) {
          u32(key.size());
          bytes(key.data(), key.size());
          value(element, depth + 1);
        }
        break;
      }
      case Type::connection:
      case Type::error:
        throw std::invalid_argument("connections and error objects cannot be sent");
    }
  }

 private:
  OutgoingFrame& frame_;
  std::size_t inlineStart_ = 0;
};

OutgoingFrame encodeFrame(FrameKind kind, std::uint64_t id, const xpc_object_t& dictionary) {
  if (xpc_get_type(dictionary) != Type::dictionary)
    throw std::invalid_argument("only dictionaries can be sent");
  OutgoingFrame frame;
  frame.inline_.reserve(kInitialInlineCapacity);
  // Zeroed room for the header, so that it opens the first piece. It is filled in last, since the
  // length and the descriptor count are known only after the body is encoded.
  frame.inline_.resize(kFrameHeaderSize);
  FrameEncoder encoder(frame);
  encoder.value(dictionary, 0);
  encoder.closeInline();

  std::size_t total = 0;
  for (const auto& piece : frame.pieces_) total += piece.length;
  // The limit covers what follows the length field, as in FrameReader::next. The subtraction
  // cannot wrap, because the header alone is 17 bytes.
  if (total - kFrameLengthFieldSize > kMaxFrameSize) throw std::invalid_argument("XPC message too large");
  std::uint8_t* header = frame.inline_.data();
  // Header offsets: length at 0, kind at 4, id at 5, descriptor count at 13.
  putU32(header, static_cast<std::uint32_t>(total - kFrameLengthFieldSize));
  header[4] = static_cast<std::uint8_t>(kind);
  putU64(header + 5, id);
  putU32(header + 13, static_cast<std::uint32_t>(frame.descriptors_.size()));
  frame.size_ = total;
  return frame;
}

// Overwrites the id in place, so sizes and pieces stay as they are. The frame must come from
// encodeFrame, which makes the header room, and none of it may have been sent yet.
void OutgoingFrame::setRequestId(std::uint64_t id) {
  putU64(inline_.data() + 5, id);
}

// Skips pieces that are fully sent and trims the one that is partly sent. With pieces of 32 and
// 20000 bytes and 40 sent, the result is one entry, 8 bytes into the second piece and 19992 long.
// When `out` fills up, the rest is reached by a later call with a larger `sent`.
std::size_t OutgoingFrame::iovecs(std::size_t sent, iovec* out, std::size_t capacity) const {
  std::size_t count = 0;
  std::size_t position = 0;
  for (const auto& piece : pieces_) {
    if (count == capacity) break;
    const std::size_t pieceEnd = position + piece.length;
    if (pieceEnd > sent) {
      const std::size_t skip = sent > position ? sent - position : 0;
      const std::uint8_t* base = piece.external ? piece.external : inline_.data() + piece.offset;
      out[count].iov_base = const_cast<std::uint8_t*>(base + skip);
      out[count].iov_len = piece.length - skip;
      ++count;
    }
    position = pieceEnd;
  }
  return count;
}

// ---------------------------------------------------------------------------

namespace {

// A cursor that moves from p_ to end_ and checks the remaining bytes before each read. It holds
// references to its owner and descriptors, so it must not outlive the call that made it.
class BodyDecoder {
 public:
  BodyDecoder(const std::shared_ptr<const std::uint8_t[]>& owner, const std::uint8_t* bytes,
              std::size_t length,
              const std::vector<std::shared_ptr<const VantrelOS::UniqueDescriptor>>& descriptors)
      : owner_(owner), p_(bytes), end_(bytes + length), descriptors_(descriptors) {}

  xpc_object_t root() {
    auto object = value(0);
    if (xpc_get_type(object) != Type::dictionary) throw FrameError("frame body is not a dictionary");
    if (p_ != end_) throw FrameError("trailing bytes after the frame body");
    return object;
  }

 private:
  void need(std::size_t count) {
    // Compares with what remains instead of adding to p_, so a huge length from the peer cannot
    // push the pointer past the buffer.
    if (static_cast<std::size_t>(end_ - p_) < count) throw FrameError("truncated frame body");
  }
  std::uint8_t u8() {
    need(1);
    return *p_++;
  }
  std::uint32_t u32() {
    need(4);
    auto value = getU32(p_);
    p_ += 4;
    return value;
  }
  std::uint64_t u64() {
    need(8);
    auto value = getU64(p_);
    p_ += 8;
    return value;
  }
  // Every element takes at least one byte, so a count beyond the rest is a lie.
  std::uint32_t count() {
    auto value = u32();
    if (value > static_cast<std::size_t>(end_ - p_)) throw FrameError("element count beyond the frame");
    return value;
  }
  const std::shared_ptr<const VantrelOS::UniqueDescriptor>& descriptor() {
    auto index = u32();
    // Several values may name the same index; they then share one descriptor.
    if (index >= descriptors_.size()) throw FrameError("descriptor index beyond the frame's descriptors");
    return descriptors_[index];
  }

  xpc_object_t value(std::size_t depth) {
    if (depth > kMaxNestingDepth) throw FrameError("frame nested too deeply");
    switch (u8()) {
      case tagNull:
        return std::make_shared<Object>(Type::null);
      case tagBool: {
        auto flag = u8();
        if (flag > 1) throw FrameError("bad boolean");
        return xpc_bool_create(flag == 1);
      }
      case tagInt64:
        return xpc_int64_create(static_cast<std::int64_t>(u64()));
      case tagUInt64:
        return xpc_uint64_create(u64());
      case tagDate:
        return xpc_date_create(static_cast<std::int64_t>(u64()));
      case tagString: {
        auto length = u32();
        need(length);
        std::string_view text(reinterpret_cast<const char*>(p_), length);
        p_ += length;
        // Code that reads the text as a C string would stop at the NUL and see less than the
        // counted length.
        if (text.find('\0') != std::string_view::npos) throw FrameError("NUL inside a string");
        return xpc_string_create(text);
      }
      case tagData: {
        auto length = u32();
        need(length);
        const std::uint8_t* start = p_;
        p_ += length;
        // 4095 bytes are copied, while 4096 stay in the receive buffer. The shared owner_ keeps
        // that buffer alive and stops FrameReader::prepare from overwriting it.
        if (length < kSharedDataSize) return xpc_data_create(start, length);
        auto object = std::make_shared<Object>(Type::data);
        object->value = Object::Bytes{owner_, start, length};
        return object;
      }
      case tagFd: {
        auto object = std::make_shared<Object>(Type::fd);
        object->value = descriptor();
        return object;
      }
      case tagEndpoint: {
        auto object = std::make_shared<Object>(Type::endpoint);
        object->value = descriptor();
        return object;
      }
      case tagArray: {
        auto array = xpc_array_create_empty();
        auto& values = std::get<Object::Array>(array->value);
        for (std::uint32_t n = count(); n > 0; --n) values.push_back(value(depth + 1));
        return array;
      }
      case tagDictionary: {
        auto dictionary = xpc_dictionary_create_empty();
        auto& values = std::get<Object::Dictionary>(dictionary->value);
        for (std::uint32_t n = count(); n > 0; --n) {
          auto keyLength = u32();
          need(keyLength);
          std::string key(reinterpret_cast<const char*>(p_), keyLength);
          p_ += keyLength;
          // A repeated key replaces the earlier value. The nested value is decoded before the key
          // is really moved, as the move happens inside the call.
          values.insert_or_assign(std::move(key), value(depth + 1));
        }
        return dictionary;
      }
      default:
        throw FrameError("unknown value tag");
    }
  }

  const std::shared_ptr<const std::uint8_t[]>& owner_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::vector<std::shared_ptr<const VantrelOS::UniqueDescriptor>>& descriptors_;
};

}  // namespace

// Holding `owner` by value keeps the buffer alive for the whole decoding; afterwards only the data
// values that point into it hold it.
xpc_object_t decodeBody(std::shared_ptr<const std::uint8_t[]> owner, const std::uint8_t* bytes,
                        std::size_t length,
                        const std::vector<std::shared_ptr<const VantrelOS::UniqueDescriptor>>& descriptors) {
  return BodyDecoder(owner, bytes, length, descriptors).root();
}

std::span<std::uint8_t> FrameReader::prepare(std::size_t minimum) {
  std::size_t buffered = end_ - start_;
  // An emptied buffer that no data value still points into is used again.
  if (buffered == 0 && buffer_ && buffer_.use_count() == 1) start_ = end_ = 0;
  std::size_t wanted = minimum;
  // The announced length is capped here, so a false one cannot demand more than the largest frame;
  // next() refuses it later. With 4096 bytes buffered of a frame whose length field says 1000000,
  // the frame takes 1000004 bytes and 995908 are wanted.
  if (buffered >= kFrameLengthFieldSize) {
    // A large frame is read straight into a buffer of its full size.
    const std::size_t frameSize =
        kFrameLengthFieldSize + std::min<std::size_t>(getU32(buffer_.get() + start_), kMaxFrameSize);
    if (frameSize > buffered) wanted = std::max(wanted, frameSize - buffered);
  }
  if (capacity_ - end_ < wanted) {
    // Bytes already handed out in data values stay where they are: a new
    // buffer takes only what is still unread.
    const std::size_t newCapacity = buffered + std::max(wanted, kReadChunk);
    // The new memory is not initialised; only bytes below end_, which commit() has counted, are
    // read.
    auto fresh = std::make_shared_for_overwrite<std::uint8_t[]>(newCapacity);
    if (buffered > 0) std::memcpy(fresh.get(), buffer_.get() + start_, buffered);
    buffer_ = std::move(fresh);
    capacity_ = newCapacity;
    start_ = 0;
    end_ = buffered;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

std::size_t FrameReader::incompleteFrameSize() const {
  if (end_ - start_ < kFrameLengthFieldSize) return 0;
  return kFrameLengthFieldSize + getU32(buffer_.get() + start_);
}

// Marks a descriptor whose bytes have not been committed yet. As the largest value, it never
// counts as belonging to a frame already cut.
constexpr std::uint64_t notYetArrived = std::numeric_limits<std::uint64_t>::max();

// Descriptors must be added before the commit of the bytes they came with. Unstamped ones sit at
// the back, so the walk stops at the first stamped one. With 100 bytes received, a descriptor
// added before commit(40) is stamped 140.
void FrameReader::commit(std::size_t count) {
  const std::size_t committed = std::min(end_ + count, capacity_) - end_;
  end_ += committed;
  received_ += committed;
  for (auto it = descriptors_.rbegin(); it != descriptors_.rend() && it->arrivedBy == notYetArrived; ++it)
    it->arrivedBy = received_;
}

void FrameReader::addDescriptor(VantrelOS::UniqueDescriptor fd) {
  descriptors_.push_back({std::make_shared<const VantrelOS::UniqueDescriptor>(std::move(fd)), notYetArrived});
}

// Applied while a frame is incomplete, so a peer cannot pile up descriptors behind a frame it
// never finishes. Until the whole header is there, only the general limit can be checked; then the
// declared count at offset 13 is used.
void FrameReader::checkHeldDescriptors() const {
  if (descriptors_.size() > kMaxFramesDescriptors) throw FrameError("too many descriptors for one frame");
  if (end_ - start_ >= kFrameHeaderSize && descriptors_.size() > getU32(buffer_.get() + start_ + 13))
    throw FrameError("descriptors beyond what the frame declares");
}

std::optional<Frame> FrameReader::next() {
  const std::size_t buffered = end_ - start_;
  if (buffered < kFrameLengthFieldSize) {
    checkHeldDescriptors();
    return std::nullopt;
  }
  const std::uint8_t* base = buffer_.get() + start_;
  const std::size_t length = getU32(base);
  // Checked as soon as the length field is there, before waiting for the rest of a frame that
  // would be refused anyway.
  if (length > kMaxFrameSize)
    throw FrameError("frame of " + std::to_string(length) + " bytes exceeds the limit");
  if (length < kFrameHeaderSize - kFrameLengthFieldSize) throw FrameError("frame shorter than its header");
  if (buffered < kFrameLengthFieldSize + length) {
    checkHeldDescriptors();
    return std::nullopt;
  }

  Frame frame;
  const std::uint8_t kind = base[4];
  if (kind < 1 || kind > 3) throw FrameError("unknown frame kind");
  frame.kind = static_cast<FrameKind>(kind);
  frame.id = getU64(base + 5);
  const std::size_t descriptorCount = getU32(base + 13);
  if (descriptorCount > kMaxFramesDescriptors) throw FrameError("too many descriptors in a frame");
  if (descriptorCount > descriptors_.size()) throw FrameError("frame names descriptors that did not arrive");
  std::vector<std::shared_ptr<const VantrelOS::UniqueDescriptor>> descriptors;
  descriptors.reserve(descriptorCount);
  // Taken in arrival order, so position i matches the index i written by the sender's encoder.
  for (std::size_t i = 0; i < descriptorCount; ++i) descriptors.push_back(descriptors_[i].fd);
  descriptors_.erase(descriptors_.begin(), descriptors_.begin() + static_cast<long>(descriptorCount));

  start_ += kFrameLengthFieldSize + length;
  // Stamps never decrease, so looking at the front descriptor is enough. If a 100-byte frame
  // declaring none is committed alone with a descriptor, the stamp 100 is not above cut_ and the
  // frame is refused; if 150 bytes came together, the stamp 150 leaves the descriptor for the next
  // frame.
  cut_ += kFrameLengthFieldSize + length;
  // What arrived with this frame's bytes or earlier ones belonged to frames
  // that are cut now.
  if (!descriptors_.empty() && descriptors_.front().arrivedBy <= cut_)
    throw FrameError("descriptors beyond what the frame declares");
  // `base` is still valid although start_ has moved on, because the buffer is replaced or reused
  // only in prepare().
  frame.body = decodeBody(buffer_, base + kFrameHeaderSize,
                          length - (kFrameHeaderSize - kFrameLengthFieldSize), descriptors);
  return frame;
}

}  // namespace xpc
