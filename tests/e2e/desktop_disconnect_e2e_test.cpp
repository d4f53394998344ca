// The desktop's user disconnects a phone: a phone core and a desktop core in
// one process, linked over loopback by a pairing code. The phone must end
// with the desktop's reason, not with the bare close, and the desktop must
// still close the connection afterwards.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/service/device_lists.h"
#include "core/service/pairing_qr.h"
#include "core/service/sender_connection.h"
#include "core/service/sender_session.h"
#include "tests/e2e/e2e_support.h"

namespace vx_test {
namespace {

namespace svc = core::service;

class DesktopDisconnect : public ReceiverFixture {
 protected:
  void SetUp() override {
    ReceiverFixture::SetUp();
    if (!core_) return;
    phone_ = svc::testing::make_private_core("E2E Phone");
    ASSERT_TRUE(phone_);
  }

  void TearDown() override {
    if (phone_) {
      (void)svc::disconnect_mobile_session(phone_);
      EXPECT_TRUE(eventually([&] { return phone_.use_count() == 1; }, 10s));
      phone_.reset();
    }
    ReceiverFixture::TearDown();
  }

  std::string phone_status() const {
    auto session = phone_->session.read();
    return session ? (*session)->status : std::string();
  }

  // The phone's end of its link, or none.
  core::quic::Connection phone_connection() const {
    auto link = phone_->mobile_session.lock();
    if (!link || !**link) return {};
    return (**link)->connection;
  }

  std::shared_ptr<svc::CoreState> phone_;
};

TEST_F(DesktopDisconnect, ThePhoneEndsWithTheDesktopsReason) {
  auto qr = svc::create_pairing_qr(*core_, port_);
  ASSERT_TRUE(qr) << qr.error();
  svc::SenderOptions options;
  options.transport = short_idle();
  auto linked = svc::connect_to_desktop_qr(phone_, qr->qr_payload, options);
  ASSERT_TRUE(linked) << linked.error();
  ASSERT_EQ(linked->status, "Streaming");
  ASSERT_TRUE(eventually([&] { return seated() == 1; }));
  const core::quic::Connection link = phone_connection();
  ASSERT_TRUE(link);

  ASSERT_TRUE(svc::disconnect_connected_device(core_, 0));
  EXPECT_EQ(seated(), 0u);
  // The status changes once, when the phone's reader ends.
  ASSERT_TRUE(eventually([&] { return phone_status() != "Streaming"; }));
  EXPECT_EQ(phone_status(), "Disconnected from Desktop");

  // The desktop still closes the connection; the phone never does.
  ASSERT_TRUE(eventually([&] { return link.close_reason().has_value(); }));
  EXPECT_EQ(link.close_reason()->kind,
            core::quic::ConnectionClose::Kind::ApplicationClosed);
}

}  // namespace
}  // namespace vx_test
