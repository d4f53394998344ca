/*
 * Checks the COM helpers without a real server: GUID text both ways, error code mapping, reference
 * counts in ComPtr, and the load errors of ComModule. The ComPtr test uses Counted, whose public
 * count can be read after each step and whose flag outlives it.
 */
#include <gtest/gtest.h>

#include "platform/com/com_module.h"
#include "platform/com/com_ptr.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"

namespace platform::com {
namespace {

TEST(GuidTest, RegistryTextIsBracedUpperCaseAndParsesBack) {
  constexpr GUID g = guid("8e4c7d21-6c5a-4f88-9b3e-2d90a4b7c11e");
  EXPECT_EQ(g.Data1, 0x8E4C7D21u);
  EXPECT_EQ(g.Data4[0], 0x9Bu);
  EXPECT_EQ(g.Data4[7], 0x1Eu);
  std::string text = guid_to_registry_text(g);
  EXPECT_EQ(text, "{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E}");
  // 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(text.size(), 38u);
  EXPECT_EQ(parse_guid(text), g);
}

TEST(GuidTest, RefusesMalformedText) {
  // In order: empty, one digit short, no closing brace, a G among the digits, a hyphen one place
  // late, and round brackets.
  for (std::string_view bad : {"", "8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11",
                               "{8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E",
                               "8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11G",
                               "8E4C7D216-C5A-4F88-9B3E-2D90A4B7C11E",
                               "(8E4C7D21-6C5A-4F88-9B3E-2D90A4B7C11E)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_guid(bad).has_value());
  }
}

TEST(HresultTest, SystemErrorsBecomeFailureCodes) {
  struct Case {
    long code;
    // Zero and negative values pass through unchanged; a positive code goes into the low 16 bits
    // under 0x80070000, so 1170 (0x492) gives 0x80070492.
    HRESULT hr;
  } cases[] = {{0, S_OK},
               {ERROR_ACCESS_DENIED, make_hresult(0x80070005)},
               {ERROR_FILE_NOT_FOUND, make_hresult(0x80070002)},
               {1170, make_hresult(0x80070492)},
               {-7, -7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(hresult_from_win32(c.code), c.hr);
  }
  EXPECT_EQ(win32_error_from_errno(EACCES), ERROR_ACCESS_DENIED);
  EXPECT_EQ(win32_error_from_errno(EROFS), ERROR_ACCESS_DENIED);
  EXPECT_EQ(win32_error_from_errno(ENOSPC), ERROR_DISK_FULL);
}

// Counts its references and notes its destruction.
class Counted final : public IUnknown {
 public:
  explicit Counted(bool* gone) : gone_(gone) {}
  HRESULT QueryInterface(const GUID& iid, void** out) override {
    if (!out) return E_POINTER;
    *out = iid == IUnknown::IID ? this : nullptr;
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override {
    // Kept in a local because refs is gone after the delete.
    std::uint32_t left = --refs;
    if (left == 0) {
      *gone_ = true;
      delete this;
    }
    return left;
  }
  // Starts at 1 for the creator's reference, which attach adopts without adding another.
  std::uint32_t refs = 1;

 private:
  bool* gone_;
};

TEST(ComPtrTest, HoldsExactlyOneReferencePerOwner) {
  bool gone = false;
  auto* raw = new Counted(&gone);
  {
    auto a = ComPtr<Counted>::attach(raw);
    EXPECT_EQ(raw->refs, 1u);
    ComPtr<Counted> b = a;
    EXPECT_EQ(raw->refs, 2u);
    // A move hands b's reference to c, so the count stays at 2.
    ComPtr<Counted> c = std::move(b);
    EXPECT_EQ(raw->refs, 2u);
    ComPtr<IUnknown> u;
    EXPECT_EQ(a.as(&u), S_OK);
    EXPECT_EQ(raw->refs, 3u);
    IUnknown* out = nullptr;
    EXPECT_EQ(u.copy_to(&out), S_OK);
    EXPECT_EQ(raw->refs, 4u);
    out->Release();
    u.put();  // releases for reuse as an out parameter
    // The explicit Release took the count from 4 to 3 and put() to 2; a and c hold the rest, and
    // leaving the scope drops both.
    EXPECT_EQ(raw->refs, 2u);
  }
  EXPECT_TRUE(gone);
}

TEST(ComModuleTest, ReportsAFileThatIsNoServer) {
  auto missing = ComModule::load("/nonexistent/libnothing.so");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ComModuleError::Kind::LoadFailed);
  // The math library loads but has none of the four exports, so the error names the first one
  // looked up.
  auto plain = ComModule::load("libm.so.6");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, ComModuleError::Kind::MissingExport);
  EXPECT_EQ(to_text(plain.error()),
            "the server does not export DllGetClassObject");
}

}  // namespace
}  // namespace platform::com
