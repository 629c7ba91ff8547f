/*
 * Turns frames into bytes and back: a length prefix, then a big-endian tree of values, each led by
 * a one-byte tag. Every frame body is an array whose first two items are the kind (0 call, 1
 * reply, 2 error) and the id; a call adds selector, arguments and wantsReply, a reply adds its
 * values, and an error adds a code and a text. Writer builds a body, Reader parses one, and Meter
 * walks a body first, building nothing, to bound what decoding would allocate. decodeFrameBody
 * runs Meter, lets the caller admit the cost, and only then runs Reader.
 */
#include "platform/xpc/XPCFrame.h"

#include <algorithm>
#include <optional>
#include <span>

#include "platform/bytes/ByteReader.h"
#include "platform/bytes/ByteWriter.h"
#include "platform/plist/PropertyList.h"

namespace platform::xpc {

namespace {

// kEndpoint and kRecord may appear only as direct items of a values array, never inside a plain
// value.
enum Tag : std::uint8_t {
    kNull = 0,
    kFalse = 1,
    kTrue = 2,
    kInteger = 3,
    kReal = 4,
    kString = 5,
    kData = 6,
    kDate = 7,
    kArray = 8,
    kDictionary = 9,
    kEndpoint = 10,
    kRecord = 11,
};

// Writer, Reader and Meter all refuse nesting deeper than the property-list depth limit.
constexpr int kMaxDepth = platform::plist::kMaxDepth;

class Writer {
public:
    // Appends to out through a big-endian writer; encodeFrame reserves the prefix bytes before the
    // first write.
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void byte(std::uint8_t b) { out_.u8(b); }
    void u32(std::uint32_t v) { out_.u32(v); }
    void u64(std::uint64_t v) { out_.u64(v); }
    // Data and strings are written as a 32-bit length, then the raw bytes.
    void bytes(const void* p, std::size_t n) {
        out_.u32(static_cast<std::uint32_t>(n));
        out_.bytes(p, n);
    }
    void str(const std::string& s) { bytes(s.data(), s.size()); }
    void real(double d) { out_.f64(d); }
    // The length prefix at the start, once the body behind it is written.
    void lengthPrefix(std::uint32_t body) { out_.u32At(0, body); }

    // Returns false only when nesting passes kMaxDepth, or for a type not listed; bytes already
    // written stay in the output, and encodeFrame then refuses the whole frame.
    bool plain(const NRVValue& v, int depth) {
        if (depth > kMaxDepth) return false;
        switch (v.type()) {
            case NRVValue::Type::Null: byte(kNull); return true;
            case NRVValue::Type::Bool: byte(*v.asBool() ? kTrue : kFalse); return true;
            // An integer travels as its 64-bit two's-complement pattern, and Reader casts it back
            // to a signed value.
            case NRVValue::Type::Integer: byte(kInteger); u64(static_cast<std::uint64_t>(*v.asInteger())); return true;
            case NRVValue::Type::Real: byte(kReal); real(*v.asReal()); return true;
            case NRVValue::Type::String: byte(kString); str(*v.asString()); return true;
            case NRVValue::Type::Data: byte(kData); bytes(v.asData()->data(), v.asData()->size()); return true;
            // A date is its seconds since the reference date, sent as a double in the same way as
            // a real.
            case NRVValue::Type::Date: byte(kDate); real(v.asDate()->sinceReferenceDate); return true;
            case NRVValue::Type::Array:
                byte(kArray);
                u32(static_cast<std::uint32_t>(v.asArray()->size()));
                for (const NRVValue& item : *v.asArray())
                    if (!plain(item, depth + 1)) return false;
                return true;
            case NRVValue::Type::Dictionary: return dictionary(*v.asDictionary(), depth);
        }
        return false;
    }
    // The count, then each key as a length-prefixed string followed by its value, in the
    // dictionary's index order.
    bool dictionary(const NRVDictionary& d, int depth) {
        byte(kDictionary);
        u32(static_cast<std::uint32_t>(d.size()));
        for (std::size_t i = 0; i < d.size(); ++i) {
            str(d.keyAt(i));
            if (!plain(d.valueAt(i), depth + 1)) return false;
        }
        return true;
    }
    // An endpoint is written as its name alone; a record as its class name, then its fields as a
    // tagged dictionary one level deeper.
    bool value(const Value& v, int depth) {
        if (const Endpoint* e = v.endpoint()) {
            byte(kEndpoint);
            str(e->name);
            return true;
        }
        if (const CodedRecord* r = v.record()) {
            byte(kRecord);
            str(r->className);
            return dictionary(r->fields, depth + 1);
        }
        return plain(*v.plain(), depth);
    }
    // A values list is written as a tagged array, so Reader::values can require kArray.
    bool values(const Values& vs, int depth) {
        byte(kArray);
        u32(static_cast<std::uint32_t>(vs.size()));
        for (const Value& v : vs)
            if (!value(v, depth + 1)) return false;
        return true;
    }

private:
    platform::bytes::BigEndianWriter out_;
};

// Reads through a big-endian reader over the given bytes; each failing step returns false, and
// error keeps only the first reason.
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : in_({p, n}) {}
    std::string error;

    bool atEnd() const { return in_.atEnd(); }
    bool fail(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    // Any scalar read past the end of the input reports the same reason, truncated value.
    bool byte(std::uint8_t& b) { return in_.u8(&b) || fail("truncated value"); }
    bool u32(std::uint32_t& v) { return in_.u32(&v) || fail("truncated value"); }
    bool u64(std::uint64_t& v) { return in_.u64(&v) || fail("truncated value"); }
    bool real(double& d) { return in_.f64(&d) || fail("truncated value"); }
    // start points into the frame's own bytes, so nothing is copied, and take refuses a length
    // that runs past the end of the input.
    bool span(const std::uint8_t*& start, std::uint32_t& n) {
        if (!u32(n)) return false;
        std::span<const std::uint8_t> taken;
        if (!in_.take(n, &taken)) return fail("length beyond the frame");
        start = taken.data();
        return true;
    }
    bool str(std::string& s) {
        const std::uint8_t* start;
        std::uint32_t n;
        if (!span(start, n)) return false;
        s.assign(reinterpret_cast<const char*>(start), n);
        return true;
    }
    // A count of members, each at least one byte long.
    bool count(std::uint32_t& n) {
        if (!u32(n)) return false;
        // A count above the bytes left can never be met, so refusing it here also bounds each
        // reserve below: a count of a million with 100 bytes left fails before anything is
        // allocated.
        if (in_.remaining() < n) return fail("count beyond the frame");
        return true;
    }

    // Depth is checked before the tag, so even a scalar one level too deep is refused.
    bool plainWithTag(std::uint8_t tag, NRVValue& out, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        switch (tag) {
            case kNull: out = NRVValue(); return true;
            case kFalse: out = NRVValue(false); return true;
            case kTrue: out = NRVValue(true); return true;
            case kInteger: {
                std::uint64_t v;
                if (!u64(v)) return false;
                out = NRVValue(static_cast<long long>(v));
                return true;
            }
            case kReal: {
                double d;
                if (!real(d)) return false;
                out = NRVValue(d);
                return true;
            }
            case kString: {
                std::string s;
                if (!str(s)) return false;
                out = NRVValue(std::move(s));
                return true;
            }
            case kData: {
                const std::uint8_t* start;
                std::uint32_t n;
                if (!span(start, n)) return false;
                out = NRVValue(NRVData(start, start + n));
                return true;
            }
            case kDate: {
                double d;
                if (!real(d)) return false;
                out = NRVValue(NRVDate{d});
                return true;
            }
            case kArray: {
                std::uint32_t n;
                if (!count(n)) return false;
                NRVArray items;
                // n is at most the bytes left, so this reservation stays within what the frame
                // could fill.
                items.reserve(n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    NRVValue item;
                    if (!plain(item, depth + 1)) return false;
                    items.push_back(std::move(item));
                }
                out = NRVValue(std::move(items));
                return true;
            }
            case kDictionary: {
                NRVDictionary d;
                if (!dictionaryBody(d, depth)) return false;
                out = NRVValue(std::move(d));
                return true;
            }
            case kEndpoint:
            case kRecord: return fail("endpoint or record inside a plain value");
            default: return fail("unknown value kind");
        }
    }
    bool plain(NRVValue& out, int depth) {
        std::uint8_t tag;
        return byte(tag) && plainWithTag(tag, out, depth);
    }
    bool dictionaryBody(NRVDictionary& d, int depth) {
        std::uint32_t n;
        if (!count(n)) return false;
        for (std::uint32_t i = 0; i < n; ++i) {
            std::string key;
            NRVValue v;
            if (!str(key) || !plain(v, depth + 1)) return false;
            // A repeated key refuses the frame instead of replacing the earlier value.
            if (d.contains(key)) return fail("duplicate dictionary key");
            d.set(std::move(key), std::move(v));
        }
        return true;
    }
    // Only here, at the top of a values list, may an endpoint or a record appear.
    bool value(Value& out, int depth) {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag == kEndpoint) {
            std::string name;
            if (!str(name)) return false;
            out = Value(Endpoint{std::move(name)});
            return true;
        }
        if (tag == kRecord) {
            CodedRecord r;
            std::uint8_t dtag;
            if (!str(r.className) || !byte(dtag)) return false;
            // A record's fields must be a tagged dictionary; the tag is read here and its body
            // parsed by dictionaryBody one level deeper.
            if (dtag != kDictionary) return fail("record fields are not a dictionary");
            if (!dictionaryBody(r.fields, depth + 1)) return false;
            out = Value(std::move(r));
            return true;
        }
        NRVValue v;
        if (!plainWithTag(tag, v, depth)) return false;
        out = Value(std::move(v));
        return true;
    }
    bool values(Values& out, int depth) {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag != kArray) return fail("values are not an array");
        std::uint32_t n;
        if (!count(n)) return false;
        out.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            Value v;
            if (!value(v, depth + 1)) return false;
            out.push_back(std::move(v));
        }
        return true;
    }
    // integer, string and boolean each require their own tag first; they read the fixed items of a
    // frame.
    bool integer(std::int64_t& v) {
        std::uint8_t tag;
        std::uint64_t raw;
        if (!byte(tag)) return false;
        if (tag != kInteger) return fail("expected an integer");
        if (!u64(raw)) return false;
        v = static_cast<std::int64_t>(raw);
        return true;
    }
    bool string(std::string& s) {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag != kString) return fail("expected a string");
        return str(s);
    }
    bool boolean(bool& b) {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag != kTrue && tag != kFalse) return fail("expected a bool");
        b = tag == kTrue;
        return true;
    }

private:
    platform::bytes::BigEndianReader in_;
};

// Walks a frame body as Reader would, building nothing, and adds up the
// memory the decoded frame would hold: a one-byte value on the wire is a
// whole value in memory, so a frame of small values decodes to a hundred
// times its size. The walk stops as soon as the sum passes the limit.
class Meter {
public:
    // limit is the most the walk may charge; cost starts at 0 and grows only through charge.
    Meter(const std::uint8_t* p, std::size_t n, std::size_t limit) : in_({p, n}), limit_(limit) {}
    std::string error;
    std::size_t cost = 0;

    bool fail(const char* why) {
        if (error.empty()) error = why;
        return false;
    }
    bool atEnd() const { return in_.atEnd(); }

    // Checks the frame's shape as decodeFrameBody does: a tagged array of at least three items,
    // integer kind and id, then an item count that fits the kind, while charging everything the
    // items would hold.
    bool frame() {
        std::uint8_t tag;
        std::uint32_t n;
        if (!byte(tag)) return false;
        if (tag != kArray) return fail("frame is not an array");
        if (!count(n)) return false;
        std::int64_t kind;
        // A count under three and a missing kind or id share one message.
        if (n < 3 || !integer(kind) || !integer()) return fail("frame without kind and id");
        switch (kind) {
            case 0:
                if (n != 5) return fail("call of the wrong size");
                return string() && values(1) && boolean();
            case 1:
                if (n != 3) return fail("reply of the wrong size");
                return values(1);
            case 2:
                if (n != 4) return fail("error of the wrong size");
                return integer() && string();
            default: return fail("unknown frame kind");
        }
    }

private:
    // What the allocator takes beside each block it hands out.
    static constexpr std::size_t kBlockOverhead = 16;
    // A dictionary past eight keys also keeps a hash index: a node and a
    // bucket per key.
    static constexpr std::size_t kIndexEntry = 64;
    static constexpr std::size_t kIndexedFrom = 9;

    bool charge(std::size_t bytes) {
        // cost never passes limit_, so limit_ - cost cannot wrap, where cost + bytes could: with a
        // limit of 100 and a cost of 90, a charge of 20 fails because 20 > 10.
        if (bytes > limit_ - cost) return fail("the frame would take too much memory once decoded");
        cost += bytes;
        return true;
    }
    // What the allocator takes for a block of `n` bytes: with its header,
    // rounded up to 16 bytes, 32 at least.
    static std::size_t block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }
    // A string or data of `n` bytes: on the heap unless short enough to sit
    // inside the string itself. A string's first heap buffer has room for
    // 30 characters at least (twice what fits inside).
    bool chargeText(std::size_t n, bool string) {
        // Empty text and strings under 16 bytes cost nothing beyond their holder; a 20-byte string
        // costs block(31) = 48, while 20 bytes of data cost block(20) = 32.
        if (n == 0 || (string && n < 16)) return true;
        return charge(block(string ? std::max<std::size_t>(n, 30) + 1 : n));
    }

    bool byte(std::uint8_t& b) { return in_.u8(&b) || fail("truncated value"); }
    // Fixed-size scalars are only skipped: their room is inside the value that their array or
    // values list already paid for.
    bool skip(std::size_t n) {
        std::span<const std::uint8_t> taken;
        return in_.take(n, &taken) || fail("truncated value");
    }
    bool span(std::uint32_t& n) {
        if (!in_.u32(&n)) return fail("truncated value");
        std::span<const std::uint8_t> taken;
        return in_.take(n, &taken) || fail("length beyond the frame");
    }
    bool count(std::uint32_t& n) {
        if (!in_.u32(&n)) return fail("truncated value");
        if (in_.remaining() < n) return fail("count beyond the frame");
        return true;
    }
    bool text(bool string) {
        std::uint32_t n;
        return span(n) && chargeText(n, string);
    }
    bool integer(std::int64_t& v) {
        std::uint8_t tag;
        std::uint64_t raw;
        if (!byte(tag)) return false;
        if (tag != kInteger) return fail("expected an integer");
        if (!in_.u64(&raw)) return fail("truncated value");
        v = static_cast<std::int64_t>(raw);
        return true;
    }
    bool integer() {
        std::int64_t ignored;
        return integer(ignored);
    }
    bool string() {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag != kString) return fail("expected a string");
        return text(true);
    }
    bool boolean() {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag != kTrue && tag != kFalse) return fail("expected a bool");
        return true;
    }
    bool plain(int depth) {
        std::uint8_t tag;
        return byte(tag) && plainWithTag(tag, depth);
    }
    bool plainWithTag(std::uint8_t tag, int depth) {
        if (depth > kMaxDepth) return fail("nesting too deep");
        switch (tag) {
            case kNull:
            case kFalse:
            case kTrue: return true;
            case kInteger:
            case kReal:
            case kDate: return skip(8);
            case kString: return text(true);
            case kData: return text(false);
            case kArray: {
                std::uint32_t n;
                // n is widened before the multiplication, so a count near 2^32 cannot wrap the
                // product; an empty array is charged nothing.
                if (!count(n) || (n && !charge(std::size_t{n} * sizeof(NRVValue) + kBlockOverhead))) return false;
                for (std::uint32_t i = 0; i < n; ++i)
                    if (!plain(depth + 1)) return false;
                return true;
            }
            case kDictionary: return dictionaryBody(depth);
            case kEndpoint:
            case kRecord: return fail("endpoint or record inside a plain value");
            default: return fail("unknown value kind");
        }
    }
    bool dictionaryBody(int depth) {
        std::uint32_t n;
        if (!count(n)) return false;
        // Keys and values are appended one by one: their vectors may hold
        // up to twice what they use.
        std::size_t entry = 2 * (sizeof(std::string) + sizeof(NRVValue));
        // From nine keys on, each entry also pays for an index node and a bucket, and key charges
        // each key's text a second time for the index's copy.
        if (n >= kIndexedFrom) entry += kIndexEntry;
        // Two block overheads, one for each of the two vectors, are added once per non-empty
        // dictionary.
        if (n && !charge(std::size_t{n} * entry + 2 * kBlockOverhead)) return false;
        for (std::uint32_t i = 0; i < n; ++i)
            if (!key(n >= kIndexedFrom) || !plain(depth + 1)) return false;
        return true;
    }
    // A key's text, and the copy of it that the hash index keeps.
    bool key(bool indexed) {
        std::uint32_t n;
        return span(n) && chargeText(n, true) && (!indexed || chargeText(n, true));
    }
    bool value(int depth) {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        // An endpoint costs only the text of its name.
        if (tag == kEndpoint) return text(true);
        if (tag == kRecord) {
            std::uint8_t dtag;
            if (!text(true) || !byte(dtag)) return false;
            if (dtag != kDictionary) return fail("record fields are not a dictionary");
            // As in Reader, a record's fields are charged as a dictionary one level deeper.
            return dictionaryBody(depth + 1);
        }
        return plainWithTag(tag, depth);
    }
    bool values(int depth) {
        std::uint8_t tag;
        if (!byte(tag)) return false;
        if (tag != kArray) return fail("values are not an array");
        std::uint32_t n;
        // Each item of a values list costs a whole Value, however few bytes it takes on the wire.
        if (!count(n) || (n && !charge(std::size_t{n} * sizeof(Value) + kBlockOverhead))) return false;
        for (std::uint32_t i = 0; i < n; ++i)
            if (!value(depth + 1)) return false;
        return true;
    }

    platform::bytes::BigEndianReader in_;
    std::size_t limit_;
};

// Fills error only when the caller passed one, and always returns false so a caller can return its
// result directly.
bool refuse(platform::Error* error, std::string why) {
    if (error) *error = platform::Error{.operation = {}, .code = 0, .description = std::move(why), .status = 0};
    return false;
}

}  // namespace

// Each factory sets only the fields of its own kind; the rest keep Frame's defaults.
Frame Frame::call(std::uint64_t id, std::string selector, Values arguments, bool wantsReply) {
    Frame f;
    f.kind = Kind::Call;
    f.id = id;
    f.selector = std::move(selector);
    f.arguments = std::move(arguments);
    f.wantsReply = wantsReply;
    return f;
}

Frame Frame::reply(std::uint64_t id, Values values) {
    Frame f;
    f.kind = Kind::Reply;
    f.id = id;
    f.values = std::move(values);
    return f;
}

Frame Frame::error(std::uint64_t id, std::int64_t code, std::string text) {
    Frame f;
    f.kind = Kind::Error;
    f.id = id;
    f.errorCode = code;
    f.errorText = std::move(text);
    return f;
}

// Clears out, reserves the prefix, writes the body, and fills in the prefix only once the body is
// known to fit kMaxFrameLength. On false, out holds a partial frame and the reason goes to error.
bool encodeFrame(const Frame& frame, std::vector<std::uint8_t>& out, platform::Error* error) {
    out.clear();
    out.resize(kFramePrefixLength);
    Writer w(out);
    bool ok = true;
    switch (frame.kind) {
        case Frame::Kind::Call:
            w.byte(kArray);
            w.u32(5);
            // The item counts 5, 3 and 4 and the kinds 0, 1 and 2 are what Reader and Meter
            // require for a call, a reply and an error.
            w.byte(kInteger), w.u64(0);
            w.byte(kInteger), w.u64(frame.id);
            w.byte(kString), w.str(frame.selector);
            ok = w.values(frame.arguments, 1);
            w.byte(frame.wantsReply ? kTrue : kFalse);
            break;
        case Frame::Kind::Reply:
            w.byte(kArray);
            w.u32(3);
            w.byte(kInteger), w.u64(1);
            w.byte(kInteger), w.u64(frame.id);
            ok = w.values(frame.values, 1);
            break;
        case Frame::Kind::Error:
            w.byte(kArray);
            w.u32(4);
            w.byte(kInteger), w.u64(2);
            w.byte(kInteger), w.u64(frame.id);
            // The error code goes as an integer's 64-bit pattern, so a negative code comes back
            // unchanged.
            w.byte(kInteger), w.u64(static_cast<std::uint64_t>(frame.errorCode));
            w.byte(kString), w.str(frame.errorText);
            break;
    }
    if (!ok) {
        // Only the values can fail, and only on nesting, so this is the one reason to give.
        return refuse(error, "nesting too deep");
    }
    std::size_t body = out.size() - kFramePrefixLength;
    if (body > kMaxFrameLength) {
        return refuse(error, "frame too long");
    }
    w.lengthPrefix(static_cast<std::uint32_t>(body));
    return true;
}

// Reads the prefix as a big-endian 32-bit body length; if the read fails, the length stays 0.
std::uint32_t frameBodyLength(const std::uint8_t* prefix) {
    std::uint32_t length = 0;
    platform::bytes::BigEndianReader({prefix, kFramePrefixLength}).u32(&length);
    return length;
}

// Walks the body with Meter under limit; bytes left after the frame fail it like any malformed
// frame. The cost returned adds the Frame itself to what its contents would take.
bool measureFrameBody(const std::uint8_t* body, std::size_t length, std::size_t limit, std::size_t& cost,
                      platform::Error* error) {
    Meter m(body, length, limit);
    bool ok = m.frame();
    if (ok && !m.atEnd()) ok = m.fail("bytes after the frame");
    if (!ok) return refuse(error, m.error);
    cost = sizeof(Frame) + m.cost;
    return true;
}

// Meter first bounds the decoded cost by kMaxDecodedFrameCost and checks the shape; admit, when
// given, then decides whether that cost may be spent; only then does Reader build out. A frame
// refused in either of the first two steps leaves out untouched.
bool decodeFrameBody(const std::uint8_t* body, std::size_t length, Frame& out, platform::Error* error,
                     const DecodeAdmission& admit) {
    std::size_t cost = 0;
    if (!measureFrameBody(body, length, kMaxDecodedFrameCost, cost, error)) return false;
    if (admit && !admit(cost)) return refuse(error, "no room for the frame's " + std::to_string(cost) + " bytes once decoded");
    Reader r(body, length);
    // Every exit below goes through done, which also refuses trailing bytes and copies Reader's
    // first reason into error.
    auto done = [&](bool ok) {
        if (ok && !r.atEnd()) ok = r.fail("bytes after the frame");
        if (!ok) refuse(error, r.error);
        return ok;
    };
    std::uint8_t tag;
    std::uint32_t n;
    if (!r.byte(tag)) return done(false);
    if (tag != kArray) return done(r.fail("frame is not an array"));
    if (!r.count(n)) return done(false);
    std::int64_t kind, id;
    if (n < 3 || !r.integer(kind) || !r.integer(id)) return done(r.fail("frame without kind and id"));
    // out is reset only once kind and id are read, so a later failure leaves it partly filled.
    out = Frame{};
    // The id travels as an integer and is cast back to unsigned, keeping all 64 bits.
    out.id = static_cast<std::uint64_t>(id);
    switch (kind) {
        case 0:
            out.kind = Frame::Kind::Call;
            if (n != 5) return done(r.fail("call of the wrong size"));
            return done(r.string(out.selector) && r.values(out.arguments, 1) && r.boolean(out.wantsReply));
        case 1:
            out.kind = Frame::Kind::Reply;
            if (n != 3) return done(r.fail("reply of the wrong size"));
            return done(r.values(out.values, 1));
        case 2:
            out.kind = Frame::Kind::Error;
            if (n != 4) return done(r.fail("error of the wrong size"));
            return done(r.integer(out.errorCode) && r.string(out.errorText));
        default: return done(r.fail("unknown frame kind"));
    }
}

// The code goes into status, and the other fields keep their defaults.
platform::Error transportError(std::int64_t code, std::string description) {
    platform::Error error;
    error.description = std::move(description);
    error.status = code;
    return error;
}

// Formats as Error Domain= and the domain, Code= and the status, then the description in double
// quotes.
std::string fullDescription(const platform::Error& error) {
    return std::string("Error Domain=") + kErrorDomain + " Code=" + std::to_string(error.status) + " \"" +
           error.description + "\"";
}

}  // namespace platform::xpc
