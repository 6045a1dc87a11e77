// Seek arrays of the three forms on their way to the storage side: the conversion of the
// version-10 forms, the entries they drop and record, the cases that forward nothing, and
// malformed arrays.
#include <string>
#include <vector>

#include "SeekFixture.h"
#include "options/KyJobFile.h"

namespace {

// One version-10 entry as a test writes it (the V2 form adds the three extra words).
struct Entry10 {
  uint64_t offset;
  uint64_t passThrough;
  uint64_t version;
  const char* linkName;
  uint64_t flags;
  const char* path;
  uint64_t mtime;
  uint64_t size;
};

template <class Entry>
Entry toEntry(const Entry10& e) {
  Entry out;
  out.offset = e.offset;
  out.passThrough = e.passThrough;
  out.version = e.version;
  out.linkName = const_cast<char*>(e.linkName);
  out.flags = e.flags;
  out.path = const_cast<char*>(e.path);
  out.mtime = e.mtime;
  out.size = e.size;
  return out;
}

SeenSeek seen(const Entry10& e) {
  return {e.offset, e.passThrough, e.version, e.linkName ? e.linkName : "<null>", e.flags};
}

enum class Form { V10, V10V2 };
const char* formName(Form f) { return f == Form::V10 ? "V10" : "V10V2"; }

// Hands `entries` to the handler of `form`, as the pump would.
bool sendForm(FclRestore& session, Form form, const std::vector<Entry10>& entries) {
  if (form == Form::V10) {
    std::vector<FSRSeekArchive_10> table;
    for (const Entry10& e : entries) table.push_back(toEntry<FSRSeekArchive_10>(e));
    FSRSeekArchiveArray_10 array;
    array.count = static_cast<uint32_t>(table.size());
    array.entries = table.empty() ? nullptr : table.data();
    return session.OnMsgSeekToOffset10(&array);
  }
  std::vector<FSRSeekArchive_10_V2> table;
  for (const Entry10& e : entries) {
    FSRSeekArchive_10_V2 v2 = toEntry<FSRSeekArchive_10_V2>(e);
    v2.ctime = e.mtime + 1;
    table.push_back(v2);
  }
  FSRSeekArchiveArray_10_V2 array;
  array.count = static_cast<uint32_t>(table.size());
  array.entries = table.empty() ? nullptr : table.data();
  return session.OnMsgSeekToOffset10V2(&array);
}

// A test name of a table case under one array form: "<case>_<form>".
template <typename Case>
std::string caseAndFormName(const ::testing::TestParamInfo<std::tuple<Case, Form>>& row) {
  return std::string(std::get<0>(row.param).name) + "_" + formName(std::get<1>(row.param));
}

class SeekForwardingTest : public SeekFixture {};

TEST_F(SeekForwardingTest, EachFormReachesTheStorageSideInOrderInTheOlderForm) {
  FclRestore& s = makeSession();
  startPump();

  FSRSeekArchive old[2];
  old[0].offset = 100;
  old[0].passThrough = 1;
  old[0].version = 2;
  old[0].linkName = const_cast<char*>("lnk-a");
  old[0].flags = SEEK_ARCHIVE_PRE_HDR_HOLD;
  old[1].offset = 100;
  old[1].passThrough = 3;
  old[1].version = 4;
  FSRSeekArchiveArray oldArray;
  oldArray.count = 2;
  oldArray.entries = old;

  // 0x800 is an extent item kept without asking any decision; 0x4 is only the decision's.
  const std::vector<Entry10> v10 = {{300, 5, 6, "lnk-b", 0, "/data/a", 1600000000, 10},
                                    {400, 7, 8, nullptr, 0x800, "\\data\\b", 1600000001, 20}};
  const std::vector<Entry10> v2 = {{500, 9, 10, "lnk-c", 0x4, "/data/c", 1600000002, 30}};
  std::vector<FSRSeekArchive_10> v10Table;
  for (const Entry10& e : v10) v10Table.push_back(toEntry<FSRSeekArchive_10>(e));
  FSRSeekArchiveArray_10 v10Array;
  v10Array.count = 2;
  v10Array.entries = v10Table.data();
  FSRSeekArchive_10_V2 v2Entry = toEntry<FSRSeekArchive_10_V2>(v2[0]);
  v2Entry.ctime = 1600000100;
  v2Entry.word11 = 11;
  v2Entry.word12 = 12;
  FSRSeekArchiveArray_10_V2 v2Array;
  v2Array.count = 1;
  v2Array.entries = &v2Entry;

  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET_10_V2, v2Array));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET, oldArray));
  ASSERT_TRUE(controller->sendRecord(FSR_MSG_SEEK_TO_OFFSET_10, v10Array));
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000, 3));
  stopPump();

  const std::vector<std::vector<SeenSeek>> expected = {
      {seen(v2[0])},
      {{100, 1, 2, "lnk-a", SEEK_ARCHIVE_PRE_HDR_HOLD}, {100, 3, 4, "<null>", 0}},
      {seen(v10[0]), seen(v10[1])}};
  EXPECT_EQ(forwardedSeeks(), expected);
  EXPECT_EQ(seekStream(), "S S S");
  EXPECT_EQ(s.m_curFileNum, 5);
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 3);
  EXPECT_EQ(logged("converted 1 to FSR_MSG_SEEK_TO_OFFSET"), 1u);
  EXPECT_EQ(logged("converted 2 to FSR_MSG_SEEK_TO_OFFSET"), 1u);
  EXPECT_TRUE(
      LogCapture::contains("Processing seek message (offset, flags, ver, path, linkname) "
                           "[400:0800:8:\\data\\b:unavailable]"));
  EXPECT_TRUE(LogCapture::contains(
      "Using extra seek informations for seek optimization [1600000100:11:12]"));
  EXPECT_TRUE(LogCapture::contains("FSR_MSG_SEEK_TO_OFFSET [100:3:4:0000:unavailable]"));
}

// Extent items of a validate-only job are recorded with their reason and never forwarded.
struct DropCase {
  const char* name;
  std::vector<Entry10> entries;
  bool validateOnly;
  std::vector<std::size_t> forwarded;             // indexes of the entries forwarded
  std::vector<ItemRecordingSession::Item> items;  // results recorded, in order
};

class SeekDropTest : public SeekFixture,
                     public ::testing::WithParamInterface<std::tuple<DropCase, Form>> {};

TEST_P(SeekDropTest, DroppedEntriesAreRecordedAndTheRestForwardedInOrder) {
  const DropCase& c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  auto* recording = new ItemRecordingSession();
  FclRestore& s = makeSession(recording);
  auto* factory = new OptionsOnlyFactory(0);
  s.m_factory = factory;
  if (c.validateOnly) {
    env.writeJobFile(kJobId, {{KyJobFile::jobOptionKey(0x3FFF6C45), "true"}});
    factory->InitializeValidateOnlyOption(kJobId);
    ASSERT_TRUE(factory->getValidateOnlyOption());
  }

  EXPECT_TRUE(sendForm(s, form, c.entries));

  std::vector<SeenSeek> expected;
  for (std::size_t i : c.forwarded) expected.push_back(seen(c.entries[i]));
  if (expected.empty()) {
    EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
    // Every entry advances the file number, dropped or forwarded.
    EXPECT_EQ(s.m_curFileNum, static_cast<long long>(c.entries.size()));
    // An empty array returns at once; one whose entries were all dropped says so.
    EXPECT_EQ(logged("Nothing needs to be restored, per the seek message."),
              c.entries.empty() ? 0u : 1u);
  } else {
    ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
    const std::vector<std::vector<SeenSeek>> got = forwardedSeeks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(s.m_internal->GetSeeksSent(), 1);
    // Dropped entries advance the file number as the forwarded ones do: a rerun's restart
    // point counts every item of the array.
    EXPECT_EQ(s.m_curFileNum, static_cast<long long>(c.entries.size()));
  }
  EXPECT_EQ(recording->items, c.items);
  EXPECT_FALSE(s.IsSkipAddtoRestoreStatus());
}

const std::vector<DropCase> kDropCases = {
    {"extentItemValidateOnly",
     {{10, 0, 1, nullptr, 0, "/a", 1, 5},
      {20, 0, 1, nullptr, 0x1000, "/ext", 1, 6},
      {30, 0, 1, nullptr, 0, "/b", 1, 7}},
     true,
     {0, 2},
     {{"/ext", 0x17000094, "", false, 6}}},
    // An extent without a decision is recorded as "Extent" with its results line suppressed.
    {"extentNoDecisionValidateOnly",
     {{10, 0, 1, nullptr, 0x800, "/ext2", 1, 9}, {20, 0, 1, nullptr, 0, "/c", 1, 1}},
     true,
     {1},
     {{"/ext2", 0x17000094, "Extent", true, 9}}},
    {"extentsOutsideValidateOnlyAreKept",
     {{10, 0, 1, nullptr, 0x800, "/e1", 1, 9}, {20, 0, 1, nullptr, 0x1000, "/e2", 1, 1}},
     false,
     {0, 1},
     {}},
    {"everyEntryDropped",
     {{10, 0, 1, nullptr, 0x1000, "/x", 1, 3}, {20, 0, 1, nullptr, 0x1800, "/y", 1, 4}},
     true,
     {},
     {{"/x", 0x17000094, "", false, 3}, {"/y", 0x17000094, "", false, 4}}},
    {"emptyArray", {}, true, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SeekDropTest,
                         ::testing::Combine(::testing::ValuesIn(kDropCases),
                                            ::testing::Values(Form::V10, Form::V10V2)),
                         caseAndFormName<DropCase>);

// The converted array keeps every word of a kept entry (offset, passed-through value, version,
// link name, flags), except a pre-header hold whose successor was dropped: the storage side
// would take the next entry it gets for the held one's partner.
struct HoldCase {
  const char* name;
  std::vector<Entry10> entries;  // extent items (0x1000) are dropped in this validate-only job
  std::vector<SeenSeek> forwarded;
};

class SeekHoldTest : public SeekFixture,
                     public ::testing::WithParamInterface<std::tuple<HoldCase, Form>> {};

TEST_P(SeekHoldTest, AHoldIsForwardedOnlyWhileItsSuccessorIsKept) {
  const HoldCase& c = std::get<0>(GetParam());
  FclRestore& s = makeSession(new ItemRecordingSession());
  auto* factory = new OptionsOnlyFactory(0);
  s.m_factory = factory;
  env.writeJobFile(kJobId, {{KyJobFile::jobOptionKey(0x3FFF6C45), "true"}});
  factory->InitializeValidateOnlyOption(kJobId);
  ASSERT_TRUE(sendForm(s, std::get<1>(GetParam()), c.entries));
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
  const std::vector<std::vector<SeenSeek>> got = forwardedSeeks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], c.forwarded);
}

constexpr uint64_t kHold = SEEK_ARCHIVE_PRE_HDR_HOLD;
constexpr uint64_t kExtent = 0x1000;

const std::vector<HoldCase> kHoldCases = {
    {"successorDroppedAnotherOffsetNext",
     {{10, 1, 2, "a", kHold | 0x8, "/a", 1, 1},
      {10, 0, 0, nullptr, kExtent, "/x", 1, 1},
      {30, 3, 4, "c", 0, "/c", 1, 1}},
     {{10, 1, 2, "a", 0x8}, {30, 3, 4, "c", 0}}},
    {"middleOfThreeNamesDropped",
     {{10, 1, 2, "a", kHold, "/a", 1, 1},
      {10, 0, 0, nullptr, kHold | kExtent, "/x", 1, 1},
      {10, 5, 6, "c", 0, "/c", 1, 1}},
     {{10, 1, 2, "a", kHold}, {10, 5, 6, "c", 0}}},
    {"heldEntryDroppedSuccessorKept",
     {{10, 0, 0, nullptr, kHold | kExtent, "/x", 1, 1}, {10, 5, 6, "b", 0, "/b", 1, 1}},
     {{10, 5, 6, "b", 0}}},
    {"successorDroppedAtTheEnd",
     {{10, 1, 2, "a", kHold, "/a", 1, 1}, {10, 0, 0, nullptr, kExtent, "/x", 1, 1}},
     {{10, 1, 2, "a", 0}}},
    {"holdOnTheLastEntrySpeaksOfTheNextArray",
     {{20, 0, 0, nullptr, 0, "/a", 1, 1}, {10, 1, 2, "a", kHold, "/b", 1, 1}},
     {{20, 0, 0, "<null>", 0}, {10, 1, 2, "a", kHold}}},
    {"bothKept",
     {{10, 1, 2, "a", kHold, "/a", 1, 1}, {10, 3, 4, nullptr, 0, "/b", 1, 1}},
     {{10, 1, 2, "a", kHold}, {10, 3, 4, "<null>", 0}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SeekHoldTest,
                         ::testing::Combine(::testing::ValuesIn(kHoldCases),
                                            ::testing::Values(Form::V10, Form::V10V2)),
                         caseAndFormName<HoldCase>);

// The cache-database moniker switches the restore to a partial cache-database restore once.
struct MonikerCase {
  const char* path;
  bool setsFlag;
};

class SeekMonikerTest : public SeekFixture, public ::testing::WithParamInterface<MonikerCase> {};

TEST_P(SeekMonikerTest, OnlyAPathBelowTheMonikerSetsTheCacheDbFlag) {
  FclRestore& s = makeSession();
  ASSERT_TRUE(sendForm(s, Form::V10, {{10, 0, 1, nullptr, 0, GetParam().path, 1, 1}}));
  EXPECT_EQ(s.IsCacheDBRestore(), GetParam().setsFlag);
  EXPECT_EQ(logged("Found CACHEDB MONIKER in seek Path, this IS PARTIAL Cache DB Restore"),
            GetParam().setsFlag ? 1u : 0u);
  // The moniker never drops the entry.
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
}

INSTANTIATE_TEST_SUITE_P(Paths, SeekMonikerTest,
                         ::testing::Values(MonikerCase{"/%cachedb%/db1", true},
                                           MonikerCase{"/%CacheDB%/x", true},
                                           MonikerCase{"/%CACHEDB%/", false},
                                           MonikerCase{"/%CACHEDBX/abc", false},
                                           MonikerCase{"/data/%CACHEDB%/abc", false}));

TEST_F(SeekForwardingTest, ArraysWithoutAnOpenArchiveCountAsFailedFiles) {
  struct Row {
    int failOnSeekFailure;  // the job fails on seek failures
    bool tenForm;           // the array is of the version-10 form
  };
  for (const Row row : {Row{0, false}, Row{1, false}, Row{0, true}}) {
    SCOPED_TRACE(testing::Message() << "fail=" << row.failOnSeekFailure << " v10=" << row.tenForm);
    SetUp();
    FclRestore& s = makeSession();
    s.m_archiveOpen = 0;
    s.m_failOnSeekFailure = row.failOnSeekFailure;
    if (row.tenForm) {
      EXPECT_TRUE(sendForm(s, Form::V10,
                           {{1, 0, 1, nullptr, 0, "/a", 1, 1},
                            {2, 0, 1, nullptr, 0, "/b", 1, 1},
                            {3, 0, 1, nullptr, 0, "/c", 1, 1}}));
    } else {
      FSRSeekArchive entries[3];
      FSRSeekArchiveArray array;
      array.count = 3;
      array.entries = entries;
      EXPECT_TRUE(s.OnMsgSeekToOffset(&array));
    }
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 3u);
    EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
    EXPECT_EQ(s.m_curFileNum, 0);
    EXPECT_EQ(s.m_jobFailed.load(), row.failOnSeekFailure);
    EXPECT_TRUE(LogCapture::contains("Ignoring Seek message because no archive file is open"));
    if (row.failOnSeekFailure) {
      // The stop is the last thing the session sends: nothing was forwarded before it.
      ASSERT_TRUE(storage->waitForType(FSR_MSG_STOP, 10000));
      EXPECT_TRUE(LogCapture::contains(
          "Failing the restore as the option to Fail on Failure is selected and archive file is "
          "not opened as expected."));
    }
    session.reset();
    EXPECT_EQ(storage->countOf(FSR_MSG_SEEK_TO_OFFSET), 0u);
    LogCapture::clear();
  }
}

TEST_F(SeekForwardingTest, ArraysBeforeTheRestartPointAreNeitherForwardedNorCounted) {
  FclRestore& s = makeSession();
  s.m_factory = new OptionsOnlyFactory(0x2);
  s.m_restartFileNum = 5;
  FSRSeekArchive entries[2];
  entries[0].offset = 1;
  entries[1].offset = 2;
  FSRSeekArchiveArray array;
  array.count = 2;
  array.entries = entries;

  EXPECT_FALSE(s.OnMsgSeekToOffset(&array));  // file number 2
  EXPECT_FALSE(s.OnMsgSeekToOffset(&array));  // 4
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
  EXPECT_TRUE(LogCapture::contains("Current file number = 4 < restart file number = 5"));
  EXPECT_TRUE(s.OnMsgSeekToOffset(&array));  // 6: past the restart point
  ASSERT_TRUE(storage->waitForType(FSR_MSG_SEEK_TO_OFFSET, 10000));
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 1);
  EXPECT_EQ(s.m_curFileNum, 6);
  EXPECT_EQ(forwardedSeeks().size(), 1u);
}

// The credit follows the controller's arrays, so a failed forward still counts; its items never
// reach the storage side and are recorded as failed, never left looking sent.
TEST_F(SeekForwardingTest, AForwardThatFailsStillCountsAgainstTheCreditAndFailsItsItems) {
  auto* recording = new ItemRecordingSession();
  FclRestore& s = makeSession(recording);
  storage->disconnect();
  FSRSeekArchive entries[2];
  entries[0].offset = 96;
  entries[0].linkName = const_cast<char*>("/src/a");
  entries[1].offset = 4096;
  FSRSeekArchiveArray array;
  array.count = 2;
  array.entries = entries;
  EXPECT_FALSE(s.OnMsgSeekToOffset(&array));
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 1);
  EXPECT_EQ(s.m_curFileNum, 2);
  const std::vector<ItemRecordingSession::Item> expected = {
      {"/src/a", 0x1700003E, "", false, 0},
      {"<archive offset 4096>", 0x1700003E, "", false, 0},
  };
  EXPECT_EQ(recording->items, expected);
}

// A converted version-10 array that cannot be forwarded fails its items under their own paths.
TEST_F(SeekForwardingTest, AFailedForwardOfAConvertedArrayFailsItsItemsByPath) {
  auto* recording = new ItemRecordingSession();
  FclRestore& s = makeSession(recording);
  storage->disconnect();
  FSRSeekArchive_10 entries[2];
  entries[0].offset = 96;
  entries[0].path = const_cast<char*>("\\win\\a");
  entries[0].size = 3;
  entries[1].offset = 200;
  entries[1].path = const_cast<char*>("/b");
  entries[1].size = 4;
  FSRSeekArchiveArray_10 array;
  array.count = 2;
  array.entries = entries;
  EXPECT_FALSE(s.OnMsgSeekToOffset10(&array));
  const std::vector<ItemRecordingSession::Item> expected = {
      {"win\\a", 0x1700003E, "", false, 3},
      {"/b", 0x1700003E, "", false, 4},
  };
  EXPECT_EQ(recording->items, expected);
  EXPECT_EQ(s.m_internal->GetSeeksSent(), 1);
}

// An array that announces entries it does not carry ends the job; nothing is read or sent.
TEST_F(SeekForwardingTest, MalformedArraysOfEveryFormEndTheJob) {
  struct Row {
    const char* form;
    std::function<bool(FclRestore&)> send;
  };
  const std::vector<Row> rows = {
      {"FSR_MSG_SEEK_TO_OFFSET",
       [](FclRestore& s) {
         FSRSeekArchiveArray a;
         a.count = 3;
         return s.OnMsgSeekToOffset(&a);
       }},
      {"FSR_MSG_SEEK_TO_OFFSET_10",
       [](FclRestore& s) {
         FSRSeekArchiveArray_10 a;
         a.count = 2;
         return s.OnMsgSeekToOffset10(&a);
       }},
      {"FSR_MSG_SEEK_TO_OFFSET_10_V2",
       [](FclRestore& s) {
         FSRSeekArchiveArray_10_V2 a;
         a.count = 0xFFFFFFFFu;
         return s.OnMsgSeekToOffset10V2(&a);
       }},
      {"FSR_MSG_SEEK_TO_OFFSET", [](FclRestore& s) { return s.OnMsgSeekToOffset(nullptr); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    SetUp();
    FclRestore& s = makeSession();
    EXPECT_FALSE(row.send(s));
    EXPECT_EQ(s.m_jobFailed.load(), 1);
    EXPECT_STREQ(s.m_jobFailureReason,
                 "Restore: a malformed seek message was received from the controller");
    EXPECT_TRUE(LogCapture::contains(std::string("Malformed seek array (") + row.form + ")"));
    ASSERT_TRUE(storage->waitForType(FSR_MSG_STOP, 10000));
    EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
    EXPECT_EQ(s.m_curFileNum, 0);
    session.reset();
    EXPECT_EQ(storage->countOf(FSR_MSG_SEEK_TO_OFFSET), 0u);
    LogCapture::clear();
  }
}

}  // namespace

// After a stop no array reaches the storage side: each entry of one still waiting, of either
// form, is named as not reached, and none advances the file number.
TEST_F(SeekForwardingTest, ArraysAfterAStopNameTheirItemsAsNotReached) {
  for (const bool tenForm : {true, false}) {
    SCOPED_TRACE(tenForm ? "v10" : "older");
    SetUp();
    FclRestore& s = makeSession();
    s.m_stopReceived = 1;
    if (tenForm) {
      EXPECT_TRUE(sendForm(s, Form::V10,
                           {{1, 0, 1, nullptr, 0, "/a", 1, 1}, {2, 0, 1, nullptr, 0, "/b", 1, 1}}));
    } else {
      FSRSeekArchive entries[2];
      entries[0].offset = 1;
      entries[1].offset = 2;
      FSRSeekArchiveArray array;
      array.count = 2;
      array.entries = entries;
      EXPECT_TRUE(s.OnMsgSeekToOffset(&array));
    }
    EXPECT_EQ(s.m_stats->getNumFilesFailed(), 2u);
    EXPECT_EQ(s.m_internal->GetSeeksSent(), 0);
    EXPECT_EQ(s.m_curFileNum, 0);
    EXPECT_EQ(LogCapture::count("is not restored: the job was stopped before it came"), 2u);
    if (tenForm) {
      EXPECT_TRUE(LogCapture::contains("'/a' (archive offset 1) is not restored"));
    }
    session.reset();
    EXPECT_EQ(storage->countOf(FSR_MSG_SEEK_TO_OFFSET), 0u);
    LogCapture::clear();
  }
}
