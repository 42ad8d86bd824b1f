// velora-bench-bare-read: one card file read as bare PKCS#11 calls, made in
// the order the helper's card client makes them for one read, and timed per
// read. The reference that the sealed route's round trip is compared with.
//
//   velora-bench-bare-read --module PATH [--label DATA_FILE] [--count 2000] [--warmup 100]
//                          [--max-seconds 120]
//
// Once:     C_GetFunctionList, C_Initialize (CKF_OS_LOCKING_OK); C_Finalize at the end.
// Per read, under one uncontended mutex as the client's operation lock:
//   C_GetSlotList(CK_TRUE) for the count, then the list; the first slot
//   C_OpenSession(CKF_SERIAL_SESSION)                     read-only
//   C_GetTokenInfo                                        the card's serial, to notice a new card;
//     on a new serial (the first read only): the applet version object and the
//     authentication key's type, as the client reads them for its log line
//   C_FindObjectsInit(CKO_DATA, CKA_LABEL), C_FindObjects(max 2), C_FindObjectsFinal
//   C_GetAttributeValue(CKA_VALUE) for the length, then the value
//   C_CloseSession
// Prints key=value lines: bare_count, bare_median_ms, ..., value_bytes.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "platform/pkcs11.hpp"

using namespace velora;

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "velora-bench-bare-read: %s\n", msg.c_str());
  return 1;
}

struct CallError {
  const char* call;
  CK_RV rv;
};

void check(const char* call, CK_RV rv) {
  if (rv != CKR_OK) throw CallError{call, rv};
}

using Bytes = std::vector<unsigned char>;

class Reader {
 public:
  explicit Reader(CK_FUNCTION_LIST* f) : f_(f) {}

  Bytes read(const std::string& label) {
    std::lock_guard lock(opMu_);
    CK_SLOT_ID slot = firstTokenSlot();
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    check("C_OpenSession", f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s));
    try {
      noteCard(slot, s);
      CK_OBJECT_HANDLE obj = 0;
      if (!findFirst(s, CKO_DATA, CKA_LABEL, label.data(), label.size(), obj)) {
        throw CallError{"data object not found", CKR_OK};
      }
      Bytes value = attribute(s, obj, CKA_VALUE);
      (void)f_->C_CloseSession(s);
      return value;
    } catch (...) {
      (void)f_->C_CloseSession(s);
      throw;
    }
  }

 private:
  CK_SLOT_ID firstTokenSlot() {
    CK_ULONG n = 0;
    check("C_GetSlotList", f_->C_GetSlotList(CK_TRUE, nullptr, &n));
    std::vector<CK_SLOT_ID> slots(n);
    if (n == 0) throw CallError{"no token present", CKR_OK};
    check("C_GetSlotList", f_->C_GetSlotList(CK_TRUE, slots.data(), &n));
    if (n == 0) throw CallError{"no token present", CKR_OK};
    return slots.front();
  }

  void noteCard(CK_SLOT_ID slot, CK_SESSION_HANDLE s) {
    CK_TOKEN_INFO info{};
    std::string serial;
    if (f_->C_GetTokenInfo(slot, &info) == CKR_OK) {
      serial.assign(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
      while (!serial.empty() && (serial.back() == ' ' || serial.back() == '\0')) serial.pop_back();
    }
    if (serial == lastSerial_) return;
    lastSerial_ = serial;
    // What the client reads for its "card:" log line; results unused here.
    static const char kVersionLabel[] = "carddata_appl_version";
    CK_OBJECT_HANDLE obj = 0;
    if (findFirst(s, CKO_DATA, CKA_LABEL, kVersionLabel, std::strlen(kVersionLabel), obj)) {
      (void)attribute(s, obj, CKA_VALUE);
    }
    static const unsigned char kAuthKeyID[] = {0x02, 0, 0, 0, 0, 0, 0, 0};
    if (findFirst(s, CKO_PRIVATE_KEY, CKA_ID, kAuthKeyID, sizeof kAuthKeyID, obj)) {
      (void)attribute(s, obj, CKA_KEY_TYPE);
    }
  }

  bool findFirst(CK_SESSION_HANDLE s, CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type, const void* value,
                 std::size_t len, CK_OBJECT_HANDLE& out) {
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {type, const_cast<void*>(value), static_cast<CK_ULONG>(len)}};
    check("C_FindObjectsInit", f_->C_FindObjectsInit(s, tmpl, 2));
    std::vector<CK_OBJECT_HANDLE> handles(2);
    CK_ULONG found = 0;
    CK_RV rv = f_->C_FindObjects(s, handles.data(), 2, &found);
    (void)f_->C_FindObjectsFinal(s);
    check("C_FindObjects", rv);
    if (found == 0) return false;
    out = handles.front();
    return true;
  }

  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    check("C_GetAttributeValue", f_->C_GetAttributeValue(s, obj, &a, 1));
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) throw CallError{"attribute missing", CKR_OK};
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    check("C_GetAttributeValue", f_->C_GetAttributeValue(s, obj, &a, 1));
    if (a.ulValueLen < value.size()) value.resize(a.ulValueLen);
    return value;
  }

  CK_FUNCTION_LIST* f_;
  std::mutex opMu_;
  std::string lastSerial_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv);
  const std::string module = args.text("module", "");
  const std::string label = args.text("label", "DATA_FILE");
  const long count = args.integer("count", 2000, 1, 100000);
  const long warmup = args.integer("warmup", 100, 0, 10000);
  const long maxSeconds = args.integer("max-seconds", 120, 1, 3600);
  args.done();
  if (module.empty()) return fail("--module PATH is needed");

  void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fail(std::string("dlopen: ") + ::dlerror());
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST* f = nullptr;
  if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) return fail("no C_GetFunctionList");
  CK_C_INITIALIZE_ARGS init{};
  init.flags = CKF_OS_LOCKING_OK;
  if (CK_RV rv = f->C_Initialize(&init); rv != CKR_OK) return fail("C_Initialize: " + std::to_string(rv));

  Reader reader(f);
  bench::Latencies lat;
  std::size_t valueBytes = 0;
  const auto deadline = bench::Clock::now() + std::chrono::seconds(maxSeconds);
  int status = 0;
  try {
    for (long i = 0; i < warmup + count && bench::Clock::now() < deadline; ++i) {
      const auto t0 = bench::Clock::now();
      Bytes value = reader.read(label);
      const auto t1 = bench::Clock::now();
      if (value.empty()) throw CallError{"empty value", CKR_OK};
      valueBytes = value.size();
      if (i >= warmup) lat.add(bench::ms(t1 - t0));
    }
  } catch (const CallError& e) {
    char rv[32];
    std::snprintf(rv, sizeof rv, "0x%lX", static_cast<unsigned long>(e.rv));
    status = fail(std::string(e.call) + (e.rv != CKR_OK ? std::string(": ") + rv : ""));
  }
  (void)f->C_Finalize(nullptr);
  if (status != 0) return status;
  lat.print("bare");
  bench::printValue("value_bytes", static_cast<long>(valueBytes));
  return 0;
}
