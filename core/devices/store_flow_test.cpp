/*
 * Drives the store flow as a script of short steps against one database and compares two texts
 * after each step: what the call answered and what the device's row then holds. Do turns the
 * different result types into one line of words, and State flattens the row. Reading the row after
 * refusals too shows that a refused step wrote nothing.
 */
#include "core/devices/store_flow.h"

#include "core/devices/devices_test_support.h"

namespace kestov {
namespace {

using testing_support::DevicesTest;

class StoreFlow : public DevicesTest {
 protected:
  // Every device starts without a store or a request, which State shows as "waiting" and four
  // spaces.
  void SetUp() override {
    DevicesTest::SetUp();
    AddStore("ST-001");
    AddStore("ST-002");
    AddStore("ST-003");
    AddDevice("a", "Ali");
    AddDevice("b", "Badr");
    AddDevice("c", "Carl");
  }

  // The outcome of one step in a few words.
  std::string Do(const std::string& action, const std::string& device, const std::string& store) {
    // One generic lambda serves all the result variants: it reports the error text if there is
    // one, otherwise it visits the alternative held.
    auto words = [](const auto& r) -> std::string {
      if (!r) return "error " + r.error();
      using R = std::decay_t<decltype(*r)>;
      return std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // V is the decayed type because the visitor receives a const reference, which
            // is_same_v would not match with the plain struct.
            if constexpr (std::is_same_v<V, FlowRefused>) return "refused " + v.message;
            if constexpr (std::is_same_v<V, ClaimBusy>) return "busy " + v.holders;
            // Prints the workers from the returned summary, so a claim that returned the summary
            // from before its update would fail on the missing name.
            if constexpr (std::is_same_v<V, ClaimAssigned>) return "claimed " + value_as_string(v.store["working_devices"]);
            if constexpr (std::is_same_v<V, JoinRequested>) return "requested " + v.name;
            // With no store finished the text ends in a space, as in "finished Ali ".
            if constexpr (std::is_same_v<V, Finished>) return "finished " + v.name + " " + v.done_store;
            if constexpr (std::is_same_v<V, Approved>) return "approved " + v.store_no;
            // Reached only by an alternative not listed above, which then fails the comparison
            // with the expected outcome.
            return "?";
          },
          R(*r));
    };
    if (action == "claim") return words(claim_store(db(), device, store));
    if (action == "join") return words(request_store(db(), device, store));
    if (action == "finish") return words(finish_store(db(), device));
    if (action == "approve") return words(approve_store_request(db(), device));
    // Any word other than the five tested by name runs a release, so a misspelt action in the
    // table would not be reported as such.
    auto st = action == "reject" ? reject_store_request(db(), device) : release_device(db(), device);
    return st ? "done" : "error " + st.error();
  }

  // status assigned requested last_store_done stores_done
  std::string State(const std::string& device) {
    Json d = Device(device);
    // Lets a step for an unregistered id show that no row was created for it.
    if (d.is_null()) return "none";
    // Empty values keep their separating spaces, so the count of spaces matters: "working ST-001
    // " is a status, a store and three empty columns, while "requesting  ST-001  " has the store
    // in the requested column.
    return value_as_string(d["status"]) + " " + value_as_string(d["assigned_store"]) + " " +
           value_as_string(d["requested_store"]) + " " + value_as_string(d["last_store_done"]) + " " +
           value_as_string(d["stores_done"]);
  }
};

// The steps share one database and build on each other, so adding, removing or reordering one
// changes the states expected further down. Actions that take no store leave that column empty.
TEST_F(StoreFlow, StepsMoveDevicesBetweenStores) {
  struct Step { const char* action; const char* device; const char* store; const char* outcome; const char* state; };
  const Step steps[] = {
      {"claim", "a", "ST-001", "claimed Ali", "working ST-001   "},
      {"claim", "a", "ST-001", "claimed Ali", "working ST-001   "},  // its own store again: nothing written
      {"claim", "b", "ST-001", "busy Ali", "waiting    "},
      {"claim", "x", "ST-001", "refused الجهاز غير مسجل — اكتب اسم الجهاز الأول", "none"},
      {"claim", "b", "ST-404", "refused الستور غير موجود", "waiting    "},
      {"claim", "b", "st-001", "refused الستور غير موجود", "waiting    "},
      {"join", "b", "ST-001", "requested Badr", "requesting  ST-001  "},
      {"approve", "b", "", "approved ST-001", "working ST-001   "},
      {"claim", "c", "ST-001", "busy Ali، Badr", "waiting    "},
      {"approve", "c", "", "refused الجهاز ده مش طالب ستور", "waiting    "},
      {"approve", "x", "", "refused الجهاز غير موجود", "none"},
      {"join", "x", "ST-001", "refused الجهاز غير مسجل", "none"},
      {"join", "c", "ST-404", "refused الستور غير موجود", "waiting    "},
      // Ali keeps counting ST-001 while his request for ST-002 waits.
      {"join", "a", "ST-002", "requested Ali", "requesting ST-001 ST-002  "},
      {"claim", "a", "ST-001", "claimed Ali، Badr", "requesting ST-001 ST-002  "},
      {"reject", "a", "", "done", "working ST-001   "},
      {"approve", "a", "", "refused الجهاز ده مش طالب ستور", "working ST-001   "},
      {"join", "a", "ST-002", "requested Ali", "requesting ST-001 ST-002  "},
      {"approve", "a", "", "approved ST-002", "working ST-002   "},
      {"finish", "a", "", "finished Ali ST-002", "waiting   ST-002 ST-002"},
      {"claim", "a", "ST-002", "claimed Ali", "working ST-002  ST-002 ST-002"},
      {"finish", "a", "", "finished Ali ST-002", "waiting   ST-002 ST-002"},  // once in stores_done
      {"finish", "a", "", "finished Ali ", "waiting   ST-002 ST-002"},  // nothing assigned
      {"claim", "a", "ST-003", "claimed Ali", "working ST-003  ST-002 ST-002"},
      {"finish", "a", "", "finished Ali ST-003", "waiting   ST-003 ST-002,ST-003"},
      // A claim moves a device off its store and cancels its request.
      {"join", "c", "ST-001", "requested Carl", "requesting  ST-001  "},
      {"claim", "c", "ST-003", "claimed Carl", "working ST-003   "},
      {"release", "c", "", "done", "waiting    "},
      {"reject", "c", "", "done", "waiting    "},
      {"release", "x", "", "done", "none"},
      {"finish", "x", "", "refused الجهاز غير مسجل", "none"},
  };
  for (const auto& s : steps) {
    // EXPECT lets the script run on after a mismatch. Later failures may only follow from the
    // first one, so start with the earliest step named in the output.
    EXPECT_EQ(Do(s.action, s.device, s.store), s.outcome) << s.action << " " << s.device << " " << s.store;
    EXPECT_EQ(State(s.device), s.state) << s.action << " " << s.device << " " << s.store;
  }
}

TEST_F(StoreFlow, FinishDropsEmptyPiecesOfTheDoneList) {
  // Ali has no store assigned, so tidying the list is the only visible change the finish can make;
  // last_store_done has to stay ST-002.
  exec("UPDATE devices SET stores_done = ',ST-001,,ST-002,', last_store_done = 'ST-002' WHERE device_id = 'a'");
  EXPECT_EQ(Do("finish", "a", ""), "finished Ali ");
  EXPECT_EQ(State("a"), "waiting   ST-002 ST-001,ST-002");
}

}  // namespace
}  // namespace kestov
