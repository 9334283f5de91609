/*
 * Builds exec records byte by byte in the layout shared with the kernel program and checks what
 * DecodeBpfRecord makes of them. The tests cover the translation of each field, arguments that
 * were cut or not read, and buffers too short for their own lengths. The last test checks the tick
 * and device conversions on their own.
 */
#include "internal/modules/processanalysis/exec/bpf_record.h"

#include <linux/types.h>
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/exec/bpf/exec_record.h"

namespace vx::processanalysis {
namespace {

// A record as the kernel program writes it: the header, then `args` bytes.
std::vector<std::byte> Record(const std::string& args, uint32_t total, uint32_t flags = 0) {
  vx_exec_record r{};
  r.boot_ns = 5'000'000'000;
  r.start_boottime = 4'987'654'321;
  r.exe_dev = (uint64_t{259} << 20) | 3;  // major 259, minor 3, as the kernel keeps it
  r.exe_ino = 1234;
  r.cwd_ino = 77;
  r.root_dev = 8 << 20 | 1;
  r.root_ino = 2;
  r.pid = 4242;
  r.uid = 1500;
  r.euid = 0;
  r.mnt_ns = 4026531841;
  // args_len counts the bytes present, args_total the bytes the process really had; a larger total
  // marks the arguments as cut.
  r.args_len = static_cast<uint32_t>(args.size());
  r.args_total = total;
  r.flags = flags;
  std::memcpy(r.args, args.data(), args.size());
  // The record ends with its last argument byte, not at the full size of the struct. The arguments
  // must fit in r.args.
  const size_t size = offsetof(vx_exec_record, args) + args.size();
  std::vector<std::byte> out(size);
  std::memcpy(out.data(), &r, size);
  return out;
}

TEST(BpfRecord, DecodesEveryField) {
  // The length is explicit because the constructor would otherwise stop at the first NUL: 4 + 3 +
  // 8 = 15 bytes.
  const std::string args("php\0-r\0echo 1;\0", 15);
  BootClock clock{100, 1'700'000'000'000'000'000};
  uint64_t cwdIno = 0;
  auto e = DecodeBpfRecord(Record(args, 15), clock, &cwdIno);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->source, ExecSourceKind::Ebpf);
  EXPECT_EQ(e->id.pid, 4242);
  EXPECT_EQ(e->id.startTicks, 498u);  // 4.987654321 s at 100 ticks a second, rounded down
  EXPECT_EQ(e->uid, 1500);
  EXPECT_EQ(e->euid, 0);
  EXPECT_EQ(e->exeDev, makedev(259, 3));
  EXPECT_EQ(e->exeIno, 1234u);
  EXPECT_EQ(e->argv, (std::vector<std::string>{"php", "-r", "echo 1;"}));
  EXPECT_TRUE(e->argvComplete);
  EXPECT_EQ(e->root.mountNamespace, 4026531841u);
  EXPECT_EQ(e->root.dev, makedev(8, 1));
  EXPECT_EQ(e->bootNs, 5'000'000'000u);
  // The clock's boot time plus the record's 5 s since boot.
  EXPECT_EQ(e->time.time_since_epoch(), std::chrono::nanoseconds(1'700'000'005'000'000'000));
  EXPECT_EQ(cwdIno, 77u);
}

TEST(BpfRecord, ArgumentsCutOrUnreadAreMarkedIncomplete) {
  BootClock clock;
  // Fills the buffer with no closing NUL; the fragment must still come out as one argument.
  const std::string cut(VX_EXEC_ARGS_MAX, 'x');
  auto e = DecodeBpfRecord(Record(cut, VX_EXEC_ARGS_MAX + 10), clock, nullptr);
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->argvComplete);
  EXPECT_EQ(e->argv, std::vector<std::string>{cut});

  e = DecodeBpfRecord(Record("", 20, VX_EXEC_ARGS_UNREAD), clock, nullptr);
  ASSERT_TRUE(e) << e.error();
  EXPECT_FALSE(e->argvComplete);
  EXPECT_TRUE(e->argv.empty());
}

TEST(BpfRecord, RefusesRecordsShorterThanTheyClaim) {
  BootClock clock;
  auto bytes = Record(std::string("php\0", 4), 4);
  // Ten bytes don't even cover the fixed header.
  EXPECT_FALSE(DecodeBpfRecord(std::span(bytes).first(10), clock, nullptr));
  bytes.pop_back();  // one argument byte fewer than args_len says
  EXPECT_FALSE(DecodeBpfRecord(bytes, clock, nullptr));
}

TEST(ExecEvent, TicksAndDevicesAsUserSpaceSeesThem) {
  EXPECT_EQ(TicksOfBootNs(0, 100), 0u);
  EXPECT_EQ(TicksOfBootNs(9'999'999, 100), 0u);
  EXPECT_EQ(TicksOfBootNs(10'000'000, 100), 1u);
  // 123.456789012 s × 250 is 30864.197, rounded down.
  EXPECT_EQ(TicksOfBootNs(123'456'789'012, 250), 30864u);
  // A tick length rounded up to 3,333,334 ns would give 299 here.
  EXPECT_EQ(TicksOfBootNs(1'000'000'000, 300), 300u);  // 300 does not divide 10^9 evenly
  EXPECT_EQ(UserDevOfKernelDev((uint64_t{8} << 20) | 17), makedev(8, 17));
  // Minor 300 needs more than eight bits, which makedev splits across the number.
  EXPECT_EQ(UserDevOfKernelDev(uint64_t{0} << 20 | 300), makedev(0, 300));
}

}  // namespace
}  // namespace vx::processanalysis
