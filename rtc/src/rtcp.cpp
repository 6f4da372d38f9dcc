/*
 * Writes and reads RTCP compound packets as big-endian bytes. Each builder starts a packet with
 * begin_packet, appends its fields with put32 and put16, and closes it with end_packet, which pads
 * to a 32-bit boundary and fills in the length word. build_sender_report joins two packets, an SR
 * and an SDES, in one buffer. parse walks a compound packet one sub-packet at a time, checks every
 * length against the bytes left, and collects sender reports, report blocks, NACKs, PLIs and FIRs
 * into one Parsed. Any malformed sub-packet makes the whole call fail.
 */
#include "rtcp.hpp"

#include "log.hpp"

namespace rtc::rtcp {
namespace {

// Packet types from RFC 3550 (SR, RR, SDES) and RFC 4585 (transport and payload-specific
// feedback); for the feedback types the header's count field carries the FMT.
constexpr uint8_t kSr = 200, kRr = 201, kSdes = 202, kRtpfb = 205, kPsfb = 206;

// Big-endian readers; the caller must have checked that 4 or 2 bytes are readable at p.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Appends x most significant byte first.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// Writes the common header (RFC 3550 section 6.4.1); the length is patched later.
size_t begin_packet(std::vector<uint8_t>& v, uint8_t count, uint8_t type) {
  // Returns the packet's start offset so end_packet can patch the length there; the first byte is
  // version 2 with the count or FMT in its low five bits.
  size_t at = v.size();
  v.push_back(uint8_t(0x80 | (count & 0x1f)));
  v.push_back(type);
  put16(v, 0);
  return at;
}
void end_packet(std::vector<uint8_t>& v, size_t at) {
  while ((v.size() - at) % 4) v.push_back(0);
  // RTCP length is the packet size in 32-bit words minus one: a 28-byte SR is 7 words, so 6 is
  // written.
  uint16_t words = uint16_t((v.size() - at) / 4 - 1);
  v[at + 2] = uint8_t(words >> 8);
  v[at + 3] = uint8_t(words);
}

}  // namespace

// Byte 1 of RTCP is the packet type, 192 to 223; for RTP that byte is the marker and payload type,
// which RFC 5761 keeps out of this range.
bool is_rtcp(std::span<const uint8_t> p) { return p.size() >= 2 && p[1] >= 192 && p[1] <= 223; }

std::vector<uint8_t> build_sender_report(const SenderInfo& info, const std::string& cname) {
  std::vector<uint8_t> v;
  // Count 0: no report blocks follow, so the SR is 4 + 24 = 28 bytes.
  size_t at = begin_packet(v, 0, kSr);
  put32(v, info.ssrc);
  // The 64-bit NTP time goes out as two words, seconds first.
  put32(v, uint32_t(info.ntp_time >> 32));
  put32(v, uint32_t(info.ntp_time));
  put32(v, info.rtp_time);
  put32(v, info.packet_count);
  put32(v, info.octet_count);
  end_packet(v, at);
  // SDES with one chunk: SSRC, CNAME item, end item, padding (section 6.5).
  at = begin_packet(v, 1, kSdes);
  put32(v, info.ssrc);
  v.push_back(1);
  // The SDES item length is one byte, so a longer CNAME is cut to 255 bytes.
  size_t n = std::min<size_t>(cname.size(), 255);
  v.push_back(uint8_t(n));
  v.insert(v.end(), cname.begin(), cname.begin() + n);
  // Null end item; end_packet then pads with more zeros, e.g. a 16-byte CNAME gives 27 bytes,
  // padded to 28.
  v.push_back(0);
  end_packet(v, at);
  return v;
}

std::vector<uint8_t> build_nack(uint32_t sender_ssrc, uint32_t media_ssrc, std::span<const uint16_t> seqs) {
  std::vector<uint8_t> v;
  size_t at = begin_packet(v, 1, kRtpfb);
  put32(v, sender_ssrc);
  put32(v, media_ssrc);
  // Each FCI entry takes a PID and sets BLP bit k-1 for each following entry k (1 to 16) after it,
  // compared mod 2^16. Example: {100,101,105,120} gives PID 100 with BLP 0x0011, then PID 120 with
  // BLP 0. Only consecutive entries are merged, so unsorted input gives more entries.
  for (size_t i = 0; i < seqs.size();) {
    uint16_t pid = seqs[i++];
    uint16_t blp = 0;
    while (i < seqs.size() && uint16_t(seqs[i] - pid) >= 1 && uint16_t(seqs[i] - pid) <= 16) {
      blp |= uint16_t(1u << (uint16_t(seqs[i] - pid) - 1));
      ++i;
    }
    put16(v, pid);
    put16(v, blp);
  }
  end_packet(v, at);
  return v;
}

std::vector<uint8_t> build_pli(uint32_t sender_ssrc, uint32_t media_ssrc) {
  std::vector<uint8_t> v;
  // FMT 1 is PLI; it has no FCI, so the packet is 12 bytes with length 2.
  size_t at = begin_packet(v, 1, kPsfb);
  put32(v, sender_ssrc);
  put32(v, media_ssrc);
  end_packet(v, at);
  return v;
}

std::vector<uint8_t> build_fir(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t seq) {
  std::vector<uint8_t> v;
  // FMT 4 is FIR: the header's media SSRC is zero and the target SSRC goes into the FCI with the
  // command sequence number and three reserved bytes.
  size_t at = begin_packet(v, 4, kPsfb);
  put32(v, sender_ssrc);
  put32(v, 0);
  put32(v, media_ssrc);
  v.push_back(seq);
  v.insert(v.end(), 3, 0);
  end_packet(v, at);
  return v;
}

Result<Parsed> parse(std::span<const uint8_t> packet) {
  Parsed out;
  size_t p = 0;
  // An empty or shorter buffer cannot hold even one header.
  if (packet.size() < 4) return fail("RTCP: packet too short");
  while (p < packet.size()) {
    if (packet.size() - p < 4) return fail("RTCP: truncated header");
    const uint8_t* h = packet.data() + p;
    if ((h[0] >> 6) != 2) return fail("RTCP: bad version");
    uint8_t count = h[0] & 0x1f;
    uint8_t type = h[1];
    // Sub-packet size in bytes from the length word, e.g. 6 gives 28; it must fit in what remains
    // from p.
    size_t len = (size_t(be16(h + 2)) + 1) * 4;
    if (len > packet.size() - p) return fail("RTCP: length beyond the packet");
    size_t body_len = len - 4;
    // The padding count may not be zero or cover more than the body after the header; it is
    // removed from body_len only, while p still advances by the full len.
    if (h[0] & 0x20) {  // padding: the last byte counts the padding octets
      uint8_t pad = h[len - 1];
      if (pad == 0 || pad > body_len) return fail("RTCP: bad padding");
      body_len -= pad;
    }
    const uint8_t* b = h + 4;
    // Reads count 24-byte report blocks starting at `at`, failing if they need more than `room`
    // bytes.
    auto blocks = [&](const uint8_t* at, size_t room) -> Result<> {
      if (size_t(count) * 24 > room) return fail("RTCP: report blocks beyond the packet");
      for (size_t i = 0; i < count; ++i, at += 24) {
        // Cumulative loss is a signed 24-bit value: 0xFFFFFF becomes -1.
        int32_t lost = int32_t(be32(at + 4) & 0xffffff);
        if (lost & 0x800000) lost -= 0x1000000;
        out.report_blocks.push_back({be32(at), at[4], lost, be32(at + 8), be32(at + 12)});
      }
      return {};
    };
    if (type == kSr) {
      if (body_len < 24) return fail("RTCP: short sender report");
      // SR body: sender SSRC, NTP time (two words joined into 64 bits), RTP time, packet count,
      // octet count; report blocks follow these 24 bytes.
      out.sender_reports.push_back(
          {be32(b), uint64_t(be32(b + 4)) << 32 | be32(b + 8), be32(b + 12), be32(b + 16), be32(b + 20)});
      if (auto r = blocks(b + 24, body_len - 24); !r) return std::unexpected(r.error());
    } else if (type == kRr) {
      if (body_len < 4) return fail("RTCP: short receiver report");
      if (auto r = blocks(b + 4, body_len - 4); !r) return std::unexpected(r.error());
    } else if (type == kRtpfb || type == kPsfb) {
      if (body_len < 8) return fail("RTCP: short feedback message");
      uint32_t media = be32(b + 4);
      const uint8_t* fci = b + 8;
      size_t fci_len = body_len - 8;
      // Each 4-byte FCI entry expands to its PID plus one number per set BLP bit, e.g. PID 100
      // with BLP 0x0011 gives 100, 101, 105.
      if (type == kRtpfb && count == 1) {  // generic NACK
        Parsed::Nack nack{media, {}};
        for (size_t i = 0; i + 4 <= fci_len; i += 4) {
          uint16_t pid = be16(fci + i), blp = be16(fci + i + 2);
          nack.seqs.push_back(pid);
          for (int bit = 0; bit < 16; ++bit) {
            if (blp & (1 << bit)) nack.seqs.push_back(uint16_t(pid + bit + 1));
          }
        }
        out.nacks.push_back(std::move(nack));
      } else if (type == kPsfb && count == 1) {
        out.pli.push_back(media);
      } else if (type == kPsfb && count == 4) {
        // Each 8-byte FIR entry starts with the target SSRC; only that is kept.
        for (size_t i = 0; i + 8 <= fci_len; i += 8) out.fir.push_back(be32(fci + i));
      }
    }
    // SDES, BYE and any other type or FMT land here unread and are skipped whole.
    p += len;
  }
  return out;
}

}  // namespace rtc::rtcp
