/*
 * Produces the frames a connection streams, either computed from a counter or played from a list.
 * A factory is made once from the options and then called to build sources; a source holds its own
 * position, so two connections never advance each other. The three generators take their values
 * from ReadingAt and differ only in how they lay them out as bytes.
 */
#include "tools/device-sim/generators.h"

#include <cstdio>

#include "sdk/utils/format.h"

namespace tcd::device_sim {
namespace {

// Readings that wander through a fixed range and repeat, so runs are reproducible. Values are
// in tenths: temperature 20.0..29.9, humidity 40.0..59.9.
struct Reading {
  int temp_tenths;
  int hum_tenths;
};

// 37 shares no factor with 100, nor 53 with 200, so temperature runs through 100 values and
// humidity through 200 before repeating. For seq 3, 111 % 100 = 11 gives 211, or 21.1 degrees, and
// 159 gives 559, or 55.9.
Reading ReadingAt(uint64_t seq) {
  return Reading{200 + static_cast<int>((seq * 37) % 100),
                 400 + static_cast<int>((seq * 53) % 200)};
}

// Meant for values of zero or more, as ReadingAt gives: 211 becomes "21.1".
std::string Tenths(int v) { return Sprintf("%d.%d", v / 10, v % 10); }

// "dev1,23.5,41.2\n"
class LineSource : public FrameSource {
 public:
  explicit LineSource(std::string id) : id_(std::move(id)) {}
  Bytes Next() override {
    Reading r = ReadingAt(seq_++);
    std::string line = id_ + "," + Tenths(r.temp_tenths) + "," + Tenths(r.hum_tenths) + "\n";
    return Bytes(line.begin(), line.end());
  }

 private:
  std::string id_;
  uint64_t seq_ = 0;
};

// 2-byte big-endian payload length, then the payload: sequence number (4 bytes), temperature
// and humidity in tenths (2 bytes each), all big-endian, then the device id's bytes.
class LengthSource : public FrameSource {
 public:
  explicit LengthSource(std::string id) : id_(std::move(id)) {}
  Bytes Next() override {
    // The frame carries the low 32 bits of the counter, while the reading is chosen by the full
    // 64.
    uint32_t seq = static_cast<uint32_t>(seq_);
    Reading r = ReadingAt(seq_++);
    // The 8 is 4 bytes of sequence number and 2 for each reading; the length field does not count
    // itself. With the id "dev1" it is 12, sent as 00 0C.
    size_t len = 8 + id_.size();
    Bytes b;
    b.reserve(2 + len);
    b.push_back(static_cast<uint8_t>(len >> 8));
    b.push_back(static_cast<uint8_t>(len));
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(seq >> shift));
    b.push_back(static_cast<uint8_t>(r.temp_tenths >> 8));
    b.push_back(static_cast<uint8_t>(r.temp_tenths));
    b.push_back(static_cast<uint8_t>(r.hum_tenths >> 8));
    b.push_back(static_cast<uint8_t>(r.hum_tenths));
    b.insert(b.end(), id_.begin(), id_.end());
    return b;
  }

 private:
  std::string id_;
  uint64_t seq_ = 0;
};

// A read-holding-registers answer with two registers (temperature and humidity in tenths):
// unit 03 04 T_hi T_lo H_hi H_lo CRC_lo CRC_hi.
class ModbusSource : public FrameSource {
 public:
  explicit ModbusSource(uint8_t unit) : unit_(unit) {}
  Bytes Next() override {
    Reading r = ReadingAt(seq_++);
    Bytes b{unit_,
            0x03,
            0x04,
            static_cast<uint8_t>(r.temp_tenths >> 8),
            static_cast<uint8_t>(r.temp_tenths),
            static_cast<uint8_t>(r.hum_tenths >> 8),
            static_cast<uint8_t>(r.hum_tenths)};
    // Taken over the seven bytes so far, before the checksum itself is appended.
    uint16_t crc = ModbusCrc16(b.data(), b.size());
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
  }

 private:
  uint8_t unit_;
  uint64_t seq_ = 0;
};

// Shares one read-only list with the other sources of its factory; just the position is its own.
class ListSource : public FrameSource {
 public:
  explicit ListSource(std::shared_ptr<const std::vector<Bytes>> frames)
      : frames_(std::move(frames)) {}
  Bytes Next() override {
    // Without this an empty list would be indexed, and the modulo below would divide by zero.
    if (frames_->empty()) return {};
    const Bytes& b = (*frames_)[next_];
    next_ = (next_ + 1) % frames_->size();
    return b;
  }

 private:
  std::shared_ptr<const std::vector<Bytes>> frames_;
  size_t next_ = 0;
};

}  // namespace

std::vector<std::string> GeneratorNames() { return {"line", "length", "modbus"}; }

// The factories capture copies of the id or unit, so `options` need not outlive the call. An
// unknown name leaves `out` untouched.
Error MakeGeneratorFactory(const std::string& name, const GeneratorOptions& options,
                           FrameSourceFactory* out) {
  if (name == "line") {
    *out = [id = options.device_id] { return std::make_unique<LineSource>(id); };
  } else if (name == "length") {
    *out = [id = options.device_id] { return std::make_unique<LengthSource>(id); };
  } else if (name == "modbus") {
    *out = [unit = options.unit_id] { return std::make_unique<ModbusSource>(unit); };
  } else {
    return Error::New(Sprintf("unknown generator %q (known: line, length, modbus)", name));
  }
  return {};
}

FrameSourceFactory MakeListFactory(std::vector<Bytes> frames) {
  auto shared = std::make_shared<const std::vector<Bytes>>(std::move(frames));
  return [shared] { return std::make_unique<ListSource>(shared); };
}

// Each byte is folded into the low end, then shifted out bit by bit. The ASCII text "123456789"
// gives 0x4B37.
uint16_t ModbusCrc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

}  // namespace tcd::device_sim
