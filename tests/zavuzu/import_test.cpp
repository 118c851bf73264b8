// The import of active cases: event payloads and whole runs of zavuzu_import_active_processes
// against the fake portal on a headless application.
#include "src/zavuzu/import.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "tests/zavuzu/run_fixture.h"

using framework::Json;
using zavuzu::import::ImportEvent;

namespace {

// Court and section requests are both posted to this one path and differ in their type parameter,
// so a handler set on it has to answer both.
constexpr const char* kTree = "/habilus/Ajax/TreeElements.ashx";

TEST(ImportEvents, PayloadLayouts) {
  // The payloads are compared as serialised text, which fixes the order of the members too. A
  // missing case number leaves its member out, whereas an empty e-mail list is still written as
  // [].
  const std::pair<ImportEvent, const char*> cases[] = {
      {ImportEvent::started(), R"({"type":"started"})"},
      {ImportEvent::process("1/20", "1/20 - J1", {}), R"({"type":"process","courtCaseNumber":"1/20","label":"1/20 - J1","lawyerEmails":[]})"},
      {ImportEvent::process("1/20", "1/20", {"a@x.pt", "b@x.pt"}),
       R"({"type":"process","courtCaseNumber":"1/20","label":"1/20","lawyerEmails":["a@x.pt","b@x.pt"]})"},
      {ImportEvent::warning(std::nullopt, "m"), R"({"type":"warning","message":"m"})"},
      {ImportEvent::warning("1/20", "m"), R"({"type":"warning","courtCaseNumber":"1/20","message":"m"})"},
      {ImportEvent::error(std::nullopt, "m"), R"({"type":"error","message":"m"})"},
      {ImportEvent::done(0), R"({"type":"done","processesEmitted":0})"},
  };
  for (const auto& [event, json] : cases) EXPECT_EQ(event.payload.dump(), json);
}

class ImportRunTest : public test_support::PortalRunTest {
 protected:
  // Gives the command's answer as text: "null" for a run that completed, or "error: " followed by
  // the message for one that failed.
  std::string import() { return call("zavuzu_import_active_processes"); }
};

TEST_F(ImportRunTest, EveryProcessOfTheTreeWithItsLawyersEmails) {
  store_good_login();
  // The third process's parties list fails: a warning, and the process still comes with no e-mails.
  portal_.page("GET", "/habilus/myhabilus/i.aspx", [](const test_support::PortalRequest& req) {
    // Only P21 fails; every other process gets the same list of parties, which is why their
    // e-mails are identical below.
    if (req.param("ID") == "P21") return test_support::PortalReply{500, "<html><body>x</body></html>"};
    return test_support::PortalReply{200, test_support::portal_fixture("intervenientes.html")};
  });
  EXPECT_EQ(import(), "null");
  // The warning comes just before the process event it belongs to, so the failed parties list
  // costs the e-mails but not the process.
  EXPECT_EQ(types("zavuzu-import"), (std::vector<std::string>{"started", "process", "process", "warning", "process",
                                                              "process", "process", "done"}));
  const auto events = payloads("zavuzu-import");
  const std::string emails = R"(["RUI@costa.pt","rui.costa@advogados.pt","ana@sequeira.pt","pedro@lemos.pt"])";
  // The case number is the part of the label before the first " - ", while the label itself is
  // passed on whole.
  EXPECT_EQ(events[1], R"({"type":"process","courtCaseNumber":"998/19.1T8LSB","label":)"
                       R"("998/19.1T8LSB - Juízo Central Cível - J3","lawyerEmails":)" + emails + "}");
  const Json warning = Json::parse(events[3]);
  EXPECT_EQ(warning["courtCaseNumber"], "77/21.3T8LSB");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the underlying fetch error after it open.
  EXPECT_EQ(warning["message"].get<std::string>().rfind("failed to fetch Mandatário emails for 77/21.3T8LSB: ", 0), 0u)
      << warning;
  EXPECT_EQ(events[4], R"({"type":"process","courtCaseNumber":"77/21.3T8LSB","label":"77/21.3T8LSB","lawyerEmails":[]})");
  // The same number listed twice gives two events, both counted.
  EXPECT_EQ(Json::parse(events[2])["courtCaseNumber"], "1234/20.0T8LSB");
  EXPECT_EQ(Json::parse(events[5])["courtCaseNumber"], "1234/20.0T8LSB");
  EXPECT_EQ(Json::parse(events[5])["lawyerEmails"], Json::parse(events[2])["lawyerEmails"]);
  // Five process events are counted: the one without e-mails and both events of the repeated
  // number are among them.
  EXPECT_EQ(events.back(), R"({"type":"done","processesEmitted":5})");
}

TEST_F(ImportRunTest, AnEmptyNumberIsPassedOverWithAWarning) {
  store_good_login();
  portal_.page("POST", kTree, [](const test_support::PortalRequest& req) {
    // Only court C1 has a section, so the two processes are listed once; the other courts answer
    // with an empty tree. A request of another type is answered with the processes, the first of
    // which has a blank label.
    if (req.param("type") == "court")
      return test_support::PortalReply{200, req.param("court") == "C1" ? R"(<span class="section" id="S1">S</span>)" : ""};
    return test_support::PortalReply{200, R"(<span class="process" id="P1"> </span>)"
                                          R"(<span class="process" id="P2">5/23.0T8 - J1</span>)"};
  });
  portal_.page("GET", "/habilus/myhabilus/i.aspx", [](const test_support::PortalRequest&) {
    // An empty parties list is a valid answer, so the remaining process has no e-mails and causes
    // no second warning.
    return test_support::PortalReply{200, "<html><body><ul id=\"interv\"></ul></body></html>"};
  });
  EXPECT_EQ(import(), "null");
  // The skipped process is not counted: two were listed and processesEmitted is 1.
  EXPECT_EQ(payloads("zavuzu-import"),
            (std::vector<std::string>{
                R"({"type":"started"})",
                R"({"type":"warning","message":"skipping process with empty number: "})",
                R"({"type":"process","courtCaseNumber":"5/23.0T8","label":"5/23.0T8 - J1","lawyerEmails":[]})",
                R"({"type":"done","processesEmitted":1})"}));
}

TEST_F(ImportRunTest, FailuresBeforeTheWalkEndTheRun) {
  // No login has been stored yet. The run still opens with started and closes with done after the
  // error, so a listener gets an end event for a failed run too.
  EXPECT_EQ(import(), "error: ZAVUZU credentials are not configured");
  EXPECT_EQ(payloads("zavuzu-import"),
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"error","message":"ZAVUZU credentials are not configured"})",
                                      R"({"type":"done","processesEmitted":0})"}));
  // The credentials are checked before anything is sent to the portal.
  EXPECT_TRUE(portal_.requests().empty());

  {
    std::lock_guard<std::mutex> g(events_lock_);
    // Drops the events of the first run, since the comparison below expects those of the second
    // run alone.
    events_.clear();
  }
  store_good_login();
  // Getting the login page where Processos was asked for is what the run takes as an expired
  // session.
  portal_.serve("GET", "/habilus/myhabilus/myhabilus.aspx", "login.html");
  EXPECT_EQ(import(), "error: session expired while opening Processos");
  EXPECT_EQ(payloads("zavuzu-import"),
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"error","message":"session expired while opening Processos"})",
                                      R"({"type":"done","processesEmitted":0})"}));
}

TEST_F(ImportRunTest, AnErrorStatusProcessosPageWithoutCourtsIsAnEmptyImport) {
  store_good_login();
  // The 500 status alone does not fail the run; the body is still read for courts, and with none
  // found the walk ends at once. A login page in the same place is an error, as the test above
  // shows.
  portal_.page("GET", "/habilus/myhabilus/myhabilus.aspx", [](const test_support::PortalRequest&) {
    return test_support::PortalReply{500, "<html><body>sem tribunais</body></html>"};
  });
  EXPECT_EQ(import(), "null");
  EXPECT_EQ(payloads("zavuzu-import"),
            (std::vector<std::string>{R"({"type":"started"})", R"({"type":"done","processesEmitted":0})"}));
}

TEST_F(ImportRunTest, AnUndeliverableEventIsLoggedAndStillCounted) {
  store_good_login();
  bool refused = false;
  // Refuses the first process event and lets the rest through. The assignment in the return sets
  // the flag and yields true, so later calls leave at the first condition.
  refuse_ = [&](const Json& p) {
    if (refused || p["type"] != "process") return false;
    return refused = true;
  };
  // The capture has to surround the run alone, because the whole of stderr is compared with a
  // single line below.
  testing::internal::CaptureStderr();
  const std::string answer = import();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(log, "warning: failed to emit zavuzu-import event: the page is gone\n");
  EXPECT_EQ(types("zavuzu-import"),
            (std::vector<std::string>{"started", "process", "process", "process", "process", "done"}));
  // Four process events arrived but done reports five: the count follows the processes handled,
  // not the deliveries that succeeded.
  EXPECT_EQ(payloads("zavuzu-import").back(), R"({"type":"done","processesEmitted":5})");
}

TEST_F(ImportRunTest, WaitsForThePortalLock) {
  store_good_login();
  std::string answer;
  // Declared outside the block so that the thread outlives the guard and can be joined after the
  // lock is released.
  std::thread run;
  {
    auto guard = state_->lock();
    run = std::thread([&] { answer = import(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Not even started has been sent, so the lock is taken before the first event.
    EXPECT_TRUE(payloads("zavuzu-import").empty());
  }
  // Joining inside the block above would hang, because the run waits for the lock held there. The
  // join also has to come before answer is read, as the other thread writes it.
  run.join();
  EXPECT_EQ(answer, "null");
  EXPECT_EQ(types("zavuzu-import").front(), "started");
  EXPECT_EQ(types("zavuzu-import").back(), "done");
}

}  // namespace
