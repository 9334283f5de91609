/*
 * Builds netlink datagrams like those of the kernel's process connector and checks what
 * ParseConnectorDatagram extracts. Message nests a process event in a connector message inside a
 * netlink message, and the tests join, cut or corrupt the resulting bytes. Well-formed messages
 * must come out in order, and damaged ones must yield nothing.
 */
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "internal/modules/processanalysis/exec/connector_source.h"

namespace vx::processanalysis {
namespace {

// One netlink message carrying one connector event, as the kernel sends it.
std::vector<std::byte> Message(uint32_t what, uint32_t seq, uint32_t ack, const void* data, size_t dataLen,
                               uint32_t idx = CN_IDX_PROC) {
  proc_event ev{};
  ev.what = static_cast<decltype(ev.what)>(what);
  ev.cpu = 1;
  ev.timestamp_ns = 123456789;
  std::memcpy(&ev.event_data, data, dataLen);
  // The event ends after the union member in use, so the parser can't expect a full proc_event.
  const size_t evLen = offsetof(proc_event, event_data) + dataLen;
  // NLMSG_SPACE includes alignment padding, so joined messages start where a netlink reader looks
  // for them; nlmsg_len below leaves the padding out.
  std::vector<std::byte> out(NLMSG_SPACE(sizeof(cn_msg) + evLen));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(cn_msg) + evLen));
  h.nlmsg_type = NLMSG_DONE;
  cn_msg c{};
  c.id.idx = idx;
  c.id.val = CN_VAL_PROC;
  c.seq = seq;
  c.ack = ack;
  c.len = static_cast<uint16_t>(evLen);
  // Copied with memcpy because a byte vector promises no alignment for these structs.
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &c, sizeof c);
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof c, &ev, evLen);
  return out;
}

TEST(ConnectorParse, ExecUidAckAndOtherEventsInOneDatagram) {
  const int32_t exec[2] = {301, 300};  // the thread, its group
  // Thread, group, real uid, effective uid.
  const uint32_t id[4] = {300, 300, 1500, 0};
  const uint32_t ackErr = 0;
  const int32_t fork[4] = {1, 1, 302, 302};
  std::vector<std::byte> d;
  for (const auto& m : {Message(proc_event::PROC_EVENT_EXEC, 7, 0, exec, sizeof exec),
                        Message(proc_event::PROC_EVENT_UID, 8, 0, id, sizeof id),
                        Message(proc_event::PROC_EVENT_NONE, 9, 43, &ackErr, sizeof ackErr),
                        Message(proc_event::PROC_EVENT_FORK, 10, 0, fork, sizeof fork),
                        Message(proc_event::PROC_EVENT_EXEC, 11, 0, exec, sizeof exec, CN_IDX_PROC + 1)}) {
    d.insert(d.end(), m.begin(), m.end());
  }
  const auto got = ParseConnectorDatagram(d);
  ASSERT_EQ(got.size(), 4u);  // another connector's message is no event of ours
  EXPECT_EQ(got[0].what, ConnectorMessage::What::Exec);
  EXPECT_EQ(got[0].pid, 301);
  EXPECT_EQ(got[0].tgid, 300);
  EXPECT_EQ(got[0].seq, 7u);
  EXPECT_EQ(got[0].cpu, 1u);
  EXPECT_EQ(got[0].timestampNs, 123456789u);
  EXPECT_EQ(got[1].what, ConnectorMessage::What::Uid);
  EXPECT_EQ(got[1].ruid, 1500);
  EXPECT_EQ(got[1].euid, 0);
  EXPECT_EQ(got[2].what, ConnectorMessage::What::Ack);
  // The acknowledged number comes from the ack field, 43, not from the message's own sequence
  // number, 9.
  EXPECT_EQ(got[2].ack, 43u);
  EXPECT_EQ(got[3].what, ConnectorMessage::What::Other);
}

TEST(ConnectorParse, CutMessagesAreSkipped) {
  const int32_t exec[2] = {300, 300};
  auto m = Message(proc_event::PROC_EVENT_EXEC, 1, 0, exec, sizeof exec);
  // The cuts leave nothing, half a netlink header, both headers without an event, and an event
  // lacking its last four bytes, the group id. The netlink header, where whole, still claims the
  // full length.
  for (size_t cut : {size_t{0}, size_t{8}, NLMSG_HDRLEN + sizeof(cn_msg), m.size() - 4}) {
    EXPECT_TRUE(ParseConnectorDatagram(std::span(m).first(cut)).empty()) << cut;
  }
  // A length field that claims more than there is.
  nlmsghdr h{};
  std::memcpy(&h, m.data(), sizeof h);
  // The bytes are intact this time and only the claimed length is wrong; the parser must check it
  // against the buffer before reading on.
  h.nlmsg_len += 64;
  std::memcpy(m.data(), &h, sizeof h);
  EXPECT_TRUE(ParseConnectorDatagram(m).empty());
}

}  // namespace
}  // namespace vx::processanalysis
