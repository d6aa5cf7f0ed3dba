/*
 * Stores messages in numbered segment files and hands them back in order until they are
 * acknowledged. Opening takes the directory lock, rebuilds the segment list and counters by
 * scanning the disk, and then starts a thread that syncs periodically. Appending encodes a record,
 * makes room by dropping old segments, and writes to the newest one; reading walks the same files
 * with its own position, which a rewind moves back to the acknowledged mark. Sequence numbers tie
 * these together: the mark decides what is skipped, counted and deleted. After opening, one mutex
 * guards this shared state.
 */
#include "sdk/conn/mq/spool/spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sdk/utils/format.h"

namespace tcd::mq::spool {
namespace {

namespace fs = std::filesystem;

constexpr char kSegmentMagic[8] = {'T', 'C', 'D', 'S', 'P', 'L', '0', '1'};
// The mark file is 20 bytes: this magic, the acknowledged sequence number in 8 bytes, and a CRC-32
// of those 8 bytes.
constexpr char kAckMagic[8] = {'T', 'C', 'D', 'A', 'C', 'K', '0', '1'};
constexpr int64_t kHeader = sizeof kSegmentMagic;
constexpr int64_t kRecordHeader = 8;  // body length, CRC-32
// No message comes near this; a larger length is a damaged record, not a reason to allocate.
constexpr uint32_t kMaxBody = 256u << 20;

std::string SysText(int err) { return std::strerror(err); }

uint32_t Crc(const char* data, size_t n) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
}

// Least significant byte first whatever the host's order, so 0x01020304 is stored as 04 03 02 01
// and GetU32 reassembles it the same way.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// body: seq, topic part count, each part (length, bytes), payload (length, bytes).
std::string EncodeRecord(uint64_t seq, const std::vector<std::string>& topic,
                         const std::string& payload) {
  // The topic {"data", "ab"} with payload "{}" gives a body of 8 + 4 + (4 + 4) + (4 + 2) + (4 + 2)
  // = 32 bytes and, with length and checksum in front, a record of 40.
  std::string body;
  PutU64(&body, seq);
  PutU32(&body, static_cast<uint32_t>(topic.size()));
  for (const auto& part : topic) {
    PutU32(&body, static_cast<uint32_t>(part.size()));
    body += part;
  }
  PutU32(&body, static_cast<uint32_t>(payload.size()));
  body += payload;
  std::string record;
  PutU32(&record, static_cast<uint32_t>(body.size()));
  PutU32(&record, Crc(body.data(), body.size()));
  return record + body;
}

// Checks each stored length against the bytes left before using it. A false return may leave `m`
// partly filled, so callers drop it.
bool DecodeBody(const char* p, size_t n, Message* m) {
  size_t at = 0;
  auto need = [&](size_t k) { return n - at >= k; };
  if (!need(12)) return false;
  m->seq = GetU64(p);
  uint32_t parts = GetU32(p + 8);
  at = 12;
  m->topic.clear();
  for (uint32_t i = 0; i < parts; ++i) {
    if (!need(4)) return false;
    uint32_t len = GetU32(p + at);
    at += 4;
    if (!need(len)) return false;
    m->topic.emplace_back(p + at, len);
    at += len;
  }
  if (!need(4)) return false;
  uint32_t len = GetU32(p + at);
  at += 4;
  // The payload must end exactly where the body does; leftover bytes make a record as malformed as
  // missing ones.
  if (n - at != len) return false;
  m->payload.assign(p + at, len);
  return true;
}

// Returns false only on a read error. Reaching the end of the file is a success with `*got` below
// `n`, so callers compare the count as well.
bool ReadFull(int fd, char* p, size_t n, int64_t offset, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = pread(fd, p + *got, n - *got, offset + static_cast<int64_t>(*got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const std::string& data) {
  size_t off = 0;
  // One write may take only part of the data, so the loop goes on from what was accepted. After a
  // failure some of the data may already be in the file.
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

// Accepts exactly 16 hex digits and ".seg", so the number fits in 64 bits and stoull cannot throw.
// Sequence number 26, for example, is the file 000000000000001a.seg.
bool SegmentName(const std::string& name, uint64_t* first) {
  if (name.size() != 20 || name.substr(16) != ".seg") return false;
  for (size_t i = 0; i < 16; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  *first = std::stoull(name.substr(0, 16), nullptr, 16);
  return true;
}

std::string SegmentFile(uint64_t first) {
  char name[32];
  std::snprintf(name, sizeof name, "%016llx.seg", static_cast<unsigned long long>(first));
  return name;
}

// Syncing a file does not by itself make its name durable, so creations and renames need the
// directory synced too. This is best effort: failures are not reported.
void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace

// An empty text selects the interval mode, and `*out` keeps its value when the text is not
// recognised.
Error ParseSyncMode(const std::string& text, SyncMode* out) {
  std::string t = text;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "always") {
    *out = SyncMode::kAlways;
  } else if (t == "interval" || t.empty()) {
    *out = SyncMode::kInterval;
  } else if (t == "never") {
    *out = SyncMode::kNever;
  } else {
    return Error::New(Sprintf("mq.spool.sync 的值 '%s' 无效, 可选 always、interval、never", text));
  }
  return Error();
}

Error Spool::Open(const SpoolSettings& settings, std::unique_ptr<Spool>* out,
                  std::vector<std::string>* warnings) {
  if (settings.dir.empty()) return Error::New("消息缓存目录为空");
  if (settings.max_bytes <= 0) return Error::New("mq.spool.maxBytes 必须大于 0");
  // Owned from here on, so an early return runs the destructor, and Close then releases whichever
  // descriptors were opened.
  std::unique_ptr<Spool> s(new Spool());
  s->settings_ = settings;
  if (s->settings_.segment_bytes <= 0) {
    // A limit of 16 MiB gives segments of 2 MiB; 1 GiB would give 128 MiB and is held to 64 MiB;
    // 16 KiB would give 2048 bytes and is raised to 4096.
    s->settings_.segment_bytes = std::clamp<int64_t>(settings.max_bytes / 8, 4096, 64 << 20);
  }
  std::error_code ec;
  fs::create_directories(settings.dir, ec);
  if (ec) {
    return Error::New(Sprintf("无法创建消息缓存目录 %s: %s", settings.dir, ec.message()));
  }
  const std::string lock_path = settings.dir + "/LOCK";
  s->lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (s->lock_fd_ < 0) {
    return Error::New(Sprintf("无法打开消息缓存的锁文件 %s: %s", lock_path, SysText(errno)));
  }
  // The system releases the lock when the process dies, so a LOCK file left by a crash does not
  // block the next start. The pid inside serves only the error message.
  if (flock(s->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {0};
    size_t got = 0;
    ReadFull(s->lock_fd_, pid, sizeof pid - 1, 0, &got);
    return Error::New(
        Sprintf("消息缓存目录 %s 已被另一个进程(pid %s)使用, 每个目录只能由一个驱动进程使用",
                settings.dir, std::string(pid, got)));
  }
  const std::string me = std::to_string(getpid());
  if (ftruncate(s->lock_fd_, 0) == 0) (void)!pwrite(s->lock_fd_, me.data(), me.size(), 0);
  if (Error e = s->Load(warnings)) return e;
  // Started last, since Load works on the state without holding the mutex. The raw pointer stays
  // valid because moving the unique_ptr does not move the Spool, and Close joins the thread before
  // the object goes.
  s->syncer_ = std::thread([p = s.get()] { p->SyncLoop(); });
  *out = std::move(s);
  return Error();
}

Error Spool::Load(std::vector<std::string>* warnings) {
  const std::string& dir = settings_.dir;
  std::vector<Segment> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    uint64_t first = 0;
    if (name == "LOCK" || name == "acked") continue;
    // Left by a crash before the rename in SyncLocked, so it never took effect; the previous mark,
    // if any, still stands.
    if (name == "acked.tmp") {
      fs::remove(entry.path(), ec);
      continue;
    }
    if (!entry.is_regular_file() || !SegmentName(name, &first)) {
      return Error::New(Sprintf(
          "消息缓存目录 %s 中有不属于缓存的文件 '%s', 请移走它或为缓存另选一个空目录", dir, name));
    }
    found.push_back(Segment{first, first - 1, 0, entry.path().string()});
  }
  if (ec) return Error::New(Sprintf("无法读取消息缓存目录 %s: %s", dir, ec.message()));
  std::sort(found.begin(), found.end(),
            [](const Segment& a, const Segment& b) { return a.first < b.first; });

  const std::string ack_path = dir + "/acked";
  if (fs::exists(ack_path)) {
    int fd = open(ack_path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[20];
    size_t got = 0;
    const bool read_ok = fd >= 0 && ReadFull(fd, buf, sizeof buf, 0, &got);
    if (fd >= 0) close(fd);
    if (!read_ok || got != sizeof buf || std::memcmp(buf, kAckMagic, 8) != 0 ||
        GetU32(buf + 16) != Crc(buf + 8, 8)) {
      return Error::New(Sprintf("消息缓存文件 %s 不是本驱动写的或已损坏", ack_path));
    }
    acked_ = GetU64(buf + 8);
  }

  // Numbering has to continue above the mark as well as above the stored records. With a mark of
  // 40 and 37 as the highest surviving record, the next number is 41; reusing 38 would make a new
  // message look acknowledged.
  uint64_t last_seq = acked_;
  for (size_t i = 0; i < found.size(); ++i) {
    Segment& seg = found[i];
    int fd = open(seg.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Error::New(Sprintf("无法打开消息缓存文件 %s: %s", seg.path, SysText(errno)));
    struct stat st {};
    fstat(fd, &st);
    const int64_t size = st.st_size;
    char magic[kHeader];
    size_t got = 0;
    ReadFull(fd, magic, sizeof magic, 0, &got);
    if (got != sizeof magic || std::memcmp(magic, kSegmentMagic, sizeof magic) != 0) {
      close(fd);
      if (size < kHeader && i + 1 == found.size()) {
        // A segment the crash caught while its header was written: nothing in it yet.
        fs::remove(seg.path, ec);
        found.pop_back();
        break;
      }
      return Error::New(Sprintf("消息缓存文件 %s 不是本驱动写的消息缓存文件", seg.path));
    }
    int64_t at = kHeader;
    std::string body;
    while (at < size) {
      char head[kRecordHeader];
      bool ok = ReadFull(fd, head, sizeof head, at, &got) && got == sizeof head;
      uint32_t len = ok ? GetU32(head) : 0;
      ok = ok && len <= kMaxBody && at + kRecordHeader + len <= size;
      Message m;
      if (ok) {
        body.resize(len);
        // Besides passing the checksum, sequence numbers must rise within a segment. The first
        // record may carry the segment's own number, as `last` starts one below it.
        ok = ReadFull(fd, body.data(), len, at + kRecordHeader, &got) && got == len &&
             Crc(body.data(), len) == GetU32(head + 4) && DecodeBody(body.data(), len, &m) &&
             m.seq > seg.last;
      }
      // The start of the next record is known only from this one's length, so everything after a
      // bad record is cut, not just that record.
      if (!ok) {
        warnings->push_back(
            Sprintf("消息缓存文件 %s 在偏移 %d 处的记录不完整或已损坏(崩溃时只写了一半), "
                    "已截掉其后的 %d 字节",
                    seg.path, at, size - at));
        if (ftruncate(fd, at) != 0) {
          close(fd);
          return Error::New(Sprintf("无法截断消息缓存文件 %s: %s", seg.path, SysText(errno)));
        }
        break;
      }
      seg.last = m.seq;
      at += kRecordHeader + len;
    }
    seg.bytes = at;
    close(fd);
    last_seq = std::max(last_seq, seg.last);
  }
  for (Segment& seg : found) {
    bytes_ += seg.bytes;
    segments_.push_back(std::move(seg));
  }
  next_seq_ = last_seq + 1;
  if (segments_.empty()) {
    if (Error e = StartSegment(next_seq_)) return e;
  } else {
    write_fd_ = open(segments_.back().path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (write_fd_ < 0) {
      return Error::New(
          Sprintf("无法打开消息缓存文件 %s: %s", segments_.back().path, SysText(errno)));
    }
  }
  RemoveAcked();
  // Rewind locks the mutex itself, so Load must not hold it; no other thread uses the object yet.
  Rewind();
  return Error();
}

// The new file has its header before the old descriptor is closed, so a failure leaves the current
// segment in use.
Error Spool::StartSegment(uint64_t first) {
  Segment seg{first, first - 1, kHeader, settings_.dir + "/" + SegmentFile(first)};
  int fd = open(seg.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return Error::New(Sprintf("无法创建消息缓存文件 %s: %s", seg.path, SysText(errno)));
  if (!WriteFull(fd, std::string(kSegmentMagic, sizeof kSegmentMagic))) {
    int err = errno;
    close(fd);
    return Error::New(Sprintf("无法写入消息缓存文件 %s: %s", seg.path, SysText(err)));
  }
  if (settings_.sync == SyncMode::kAlways) SyncDir(settings_.dir);
  if (write_fd_ >= 0) {
    // SyncLocked only reaches the current descriptor, so records still unsynced in the finished
    // segment must be flushed before it is closed.
    if (settings_.sync != SyncMode::kNever) (void)fdatasync(write_fd_);
    close(write_fd_);
  }
  write_fd_ = fd;
  bytes_ += kHeader;
  segments_.push_back(std::move(seg));
  return Error();
}

Spool::~Spool() { Close(); }

void Spool::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake_.notify_all();
  // Joined without the mutex, because the sync thread needs it to wake up and see `closed_`.
  if (syncer_.joinable()) syncer_.join();
  std::lock_guard<std::mutex> lk(mu_);
  (void)SyncLocked();
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = -1;
  if (lock_fd_ >= 0) close(lock_fd_);  // and with it the lock
  lock_fd_ = -1;
}

Error Spool::Append(const std::vector<std::string>& topic, const std::string& payload) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return Error::New("消息缓存已关闭");
  const uint64_t seq = next_seq_;
  const std::string record = EncodeRecord(seq, topic, payload);
  const int64_t size = static_cast<int64_t>(record.size());
  // Allowing for two headers besides the record guarantees that the loop below stops at the latest
  // when one empty segment is left. Dropping that one could create and then delete the same file
  // name.
  if (size + 2 * kHeader > settings_.max_bytes) {
    return Error::New(Sprintf("消息(%d 字节)大于消息缓存的上限 mq.spool.maxBytes(%d 字节)", size,
                              settings_.max_bytes));
  }
  while (bytes_ + size > settings_.max_bytes) {
    if (Error e = DropOldest()) return e;
  }
  // A segment without records is kept even for a record larger than `segment_bytes`, since a new
  // one could get the same number and so the same file. With a segment size of 4096, a 5000-byte
  // record thus sits alone in its segment.
  if (segments_.back().bytes + size > settings_.segment_bytes &&
      segments_.back().last >= segments_.back().first) {
    if (Error e = StartSegment(seq)) return e;
  }
  Segment& seg = segments_.back();
  if (!WriteFull(write_fd_, record)) {
    int err = errno;
    // Whatever part of the record reached the file is cut off now, or at the next opening.
    (void)ftruncate(write_fd_, seg.bytes);
    return Error::New(Sprintf("写入消息缓存文件 %s 失败: %s", seg.path, SysText(err)));
  }
  if (settings_.sync == SyncMode::kAlways && fdatasync(write_fd_) != 0) {
    return Error::New(Sprintf("同步消息缓存文件 %s 失败: %s", seg.path, SysText(errno)));
  }
  seg.bytes += size;
  seg.last = seq;
  bytes_ += size;
  ++next_seq_;
  dirty_ = true;
  return Error();
}

Error Spool::DropOldest() {
  if (segments_.size() == 1) {
    // The oldest is the one being written: start the next, so that it can go.
    if (Error e = StartSegment(next_seq_)) return e;
  }
  Segment& old = segments_.front();
  // Only unacknowledged messages count: with a mark of 12 and a segment holding 10 to 20, `from`
  // is 13 and 8 are added.
  const uint64_t from = std::max(acked_ + 1, old.first);
  if (old.last >= from) dropped_ += static_cast<int64_t>(old.last - from + 1);
  // Dropped messages are treated as acknowledged, so a later Ack for one of them changes nothing.
  acked_ = std::max(acked_, old.last);
  acked_dirty_ = true;
  std::error_code ec;
  fs::remove(old.path, ec);
  bytes_ -= old.bytes;
  segments_.pop_front();
  // Removing the front shifts the indexes down by one. A reader that was in the removed segment
  // starts at the first record of the new front.
  if (read_segment_ > 0) {
    --read_segment_;
  } else {
    read_offset_ = kHeader;
  }
  read_seq_ = std::max(read_seq_, acked_);
  return Error();
}

void Spool::RemoveAcked() {
  // The newest segment stays even when fully acknowledged, since `write_fd_` still writes to it.
  // Deletion is by whole segments: a mark of 15 leaves a segment of 10 to 20 on disk.
  while (segments_.size() > 1 && segments_.front().last <= acked_) {
    std::error_code ec;
    fs::remove(segments_.front().path, ec);
    bytes_ -= segments_.front().bytes;
    segments_.pop_front();
    if (read_segment_ > 0) {
      --read_segment_;
    } else {
      read_offset_ = kHeader;
    }
  }
}

void Spool::Rewind() {
  std::lock_guard<std::mutex> lk(mu_);
  read_segment_ = 0;
  read_offset_ = kHeader;
  // Going back to the start of the first segment is enough, because ReadNext skips everything up
  // to this number.
  read_seq_ = acked_;
}

Error Spool::ReadNext(size_t max, std::vector<Message>* out) {
  out->clear();
  std::lock_guard<std::mutex> lk(mu_);
  while (out->size() < max && read_segment_ < segments_.size()) {
    const Segment& seg = segments_[read_segment_];
    if (read_offset_ >= seg.bytes) {
      // At the end of the newest segment the position stays put, so records appended later are
      // picked up from here.
      if (read_segment_ + 1 == segments_.size()) break;
      ++read_segment_;
      read_offset_ = kHeader;
      continue;
    }
    int fd = open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New(Sprintf("无法打开消息缓存文件 %s: %s", seg.path, SysText(errno)));
    std::string body;
    while (out->size() < max && read_offset_ < seg.bytes) {
      char head[kRecordHeader];
      size_t got = 0;
      if (!ReadFull(fd, head, sizeof head, read_offset_, &got) || got != sizeof head) break;
      const uint32_t len = GetU32(head);
      body.resize(len);
      Message m;
      if (!ReadFull(fd, body.data(), len, read_offset_ + kRecordHeader, &got) || got != len ||
          Crc(body.data(), len) != GetU32(head + 4) || !DecodeBody(body.data(), len, &m)) {
        close(fd);
        return Error::New(
            Sprintf("消息缓存文件 %s 在偏移 %d 处的记录已损坏", seg.path, read_offset_));
      }
      read_offset_ += kRecordHeader + len;
      if (m.seq <= read_seq_) continue;  // acknowledged, or read before a rewind
      read_seq_ = m.seq;
      out->push_back(std::move(m));
    }
    close(fd);
  }
  return Error();
}

Error Spool::Ack(uint64_t seq) {
  std::lock_guard<std::mutex> lk(mu_);
  // Acknowledgement is cumulative: with a mark of 5, Ack(9) covers 6 to 9. Numbers not yet handed
  // out are clamped, otherwise future messages would count as already delivered.
  seq = std::min(seq, next_seq_ - 1);
  if (seq <= acked_) return Error();
  acked_ = seq;
  acked_dirty_ = true;
  RemoveAcked();
  return Error();
}

Error Spool::Sync() {
  std::lock_guard<std::mutex> lk(mu_);
  return SyncLocked();
}

// The caller holds the mutex. A failed step returns with its flag still set, so the next call
// tries it again.
Error Spool::SyncLocked() {
  const bool durable = settings_.sync != SyncMode::kNever;
  if (dirty_ && durable && write_fd_ >= 0 && fdatasync(write_fd_) != 0) {
    return Error::New(Sprintf("同步消息缓存文件失败: %s", SysText(errno)));
  }
  dirty_ = false;
  if (!acked_dirty_) return Error();
  std::string mark(kAckMagic, sizeof kAckMagic);
  PutU64(&mark, acked_);
  PutU32(&mark, Crc(mark.data() + 8, 8));
  const std::string tmp = settings_.dir + "/acked.tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Error::New(Sprintf("无法写入消息缓存文件 %s: %s", tmp, SysText(errno)));
  // The content is flushed before the rename, so that after a power cut the name `acked` refers to
  // the old mark or to the complete new one. The never mode leaves these flushes out.
  const bool ok = WriteFull(fd, mark) && (!durable || fsync(fd) == 0);
  close(fd);
  if (!ok || rename(tmp.c_str(), (settings_.dir + "/acked").c_str()) != 0) {
    return Error::New(Sprintf("无法写入消息缓存文件 %s/acked: %s", settings_.dir, SysText(errno)));
  }
  if (durable) SyncDir(settings_.dir);
  acked_dirty_ = false;
  return Error();
}

void Spool::SyncLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!closed_) {
    // Waiting releases the mutex, so appends go on meanwhile. An early wake-up only syncs sooner.
    wake_.wait_for(lk, std::chrono::milliseconds(500));
    if (closed_) break;
    (void)SyncLocked();
  }
}

Spool::Stats Spool::stats() const {
  std::lock_guard<std::mutex> lk(mu_);
  Stats s;
  s.bytes = bytes_;
  // Numbers are consecutive, so a subtraction counts them: next number 21 and mark 12 leave 8
  // messages.
  s.messages = static_cast<int64_t>(next_seq_ - 1 - acked_);
  s.dropped = dropped_;
  return s;
}

}  // namespace tcd::mq::spool
