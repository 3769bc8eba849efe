// rorodired's store, its view of PDUs and the host file helpers the tool and
// the service share: status records round trip (dates past 2038 too), the
// folder checks, what a restart loads and leaves alone, transfer-encoded
// parts in files of their own, reports, the relay check of locations, and
// bounded reads of what is not a regular file (a pty never becomes the
// controlling terminal).
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "config.h"
#include "core.h"
#include "failure_names.h"
#include "pdu.h"
#include "rr_hostfiles.h"
#include "store.h"
#include "transport.h"

namespace rrd {
namespace {

namespace fs = std::filesystem;

std::string temp_dir() {
    char tmpl[] = "/tmp/rr_store_test_XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "";
}

std::vector<uint8_t> file_bytes(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void put(const std::string &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

std::vector<uint8_t> bytes_of(std::initializer_list<const char *> parts, std::initializer_list<uint8_t> tail = {}) {
    std::vector<uint8_t> v;
    for (const char *p : parts) v.insert(v.end(), p, p + std::strlen(p) + 1);
    v.insert(v.end(), tail);
    return v;
}

// An m-retrieve-conf whose one part came base64-encoded ("hello my part").
std::vector<uint8_t> base64_retrieve_conf() {
    const std::string data = "aGVsbG8gbXkgcGFydA==";
    std::vector<uint8_t> hdr = {0x83};
    const std::string name = "Content-Transfer-Encoding";
    hdr.insert(hdr.end(), name.begin(), name.end());
    hdr.push_back(0);
    for (char c : std::string("base64")) hdr.push_back(static_cast<uint8_t>(c));
    hdr.push_back(0);
    std::vector<uint8_t> p = {0x8C, 0x84, 0x8D, 0x90, 0x84, 0xA3, 0x01, static_cast<uint8_t>(hdr.size()),
                              static_cast<uint8_t>(data.size())};
    p.insert(p.end(), hdr.begin(), hdr.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// An m-retrieve-conf of two parts: a base64 text and a JPEG as it is.
std::vector<uint8_t> mixed_retrieve_conf(const std::string &jpeg) {
    std::vector<uint8_t> p = base64_retrieve_conf();
    p[6] = 0x02;  // two entries
    p.push_back(0x01);  // headers: the content type alone
    p.push_back(static_cast<uint8_t>(jpeg.size()));
    p.push_back(0x9E);  // image/jpeg
    p.insert(p.end(), jpeg.begin(), jpeg.end());
    return p;
}

// ---------------------------------------------------------------- records
TEST(RorodiredStore, StatusRecordsRoundTripWithLateDatesAndOddTexts) {
    std::vector<Message> rows(4);
    rows[0].id = "0123456789abcdef";
    rows[0].dir = Direction::Out;
    rows[0].status = Status::Delivered;
    rows[0].date = 2148000000;  // 2038-01-25: past the 32-bit signed end
    rows[0].seq = 7;
    rows[0].owner = 1000;
    rows[0].group = 100;
    rows[0].transactionId = "T0123456789abcdef";
    rows[0].messageId = "M1;2=3[x]";
    rows[0].responseStatus = 0x80;
    rows[0].deliveryStatus = {{"+15550100002", "retrieved"}, {"a;b=c@example.org", "rejected"}};
    rows[0].readStatus = {{"+15550100002", "read"}};
    rows[1].id = "fedcba9876543210";
    rows[1].dir = Direction::In;
    rows[1].status = Status::NotDownloaded;
    rows[1].date = 4294967295;  // 2106-02-07
    rows[1].expire = int64_t(1) << 40;
    rows[1].location = "http://127.0.0.1:8002/msg/M1?x=1&y=\"2\"";
    rows[1].view.sender = "+15550100001";
    rows[1].view.subject = "Grüße\nzweite Zeile = ; #";
    rows[1].error = Failure::TransientFailure;
    rows[1].errorText = "the download failed";
    rows[1].attempts = 4;
    rows[2].id = "00000000000000aa";
    rows[2].dir = Direction::In;
    rows[2].status = Status::PendingDownload;
    rows[2].queued = true;
    rows[2].size = 307200;
    rows[3].id = "00000000000000bb";
    rows[3].dir = Direction::Out;
    rows[3].status = Status::SendingFailed;
    rows[3].date = 0;
    rows[3].responseStatus = 0xE3;
    for (const Message &m : rows) {
        SCOPED_TRACE(m.id);
        Message back;
        std::string why;
        ASSERT_TRUE(record_of_text(m.id, record_text(m), &back, &why)) << why;
        EXPECT_EQ(back.dir, m.dir);
        EXPECT_EQ(back.status, m.status);
        EXPECT_EQ(back.date, m.date);
        EXPECT_EQ(back.seq, m.seq);
        EXPECT_EQ(back.owner, m.owner);
        EXPECT_EQ(back.group, m.group);
        EXPECT_EQ(back.queued, m.queued);
        EXPECT_EQ(back.attempts, m.attempts);
        EXPECT_EQ(back.transactionId, m.transactionId);
        EXPECT_EQ(back.messageId, m.messageId);
        EXPECT_EQ(back.error, m.error);
        EXPECT_EQ(back.errorText, m.errorText);
        EXPECT_EQ(back.responseStatus, m.responseStatus);
        EXPECT_EQ(back.location, m.location);
        EXPECT_EQ(back.expire, m.expire);
        EXPECT_EQ(back.size, m.size);
        EXPECT_EQ(back.view.sender, m.view.sender);
        EXPECT_EQ(back.view.subject, m.view.subject);
        EXPECT_EQ(back.deliveryStatus, m.deliveryStatus);
        EXPECT_EQ(back.readStatus, m.readStatus);
    }
    // Out-of-range numbers are clamped, never overflowing later.
    Message back;
    std::string why;
    ASSERT_TRUE(record_of_text("0000000000000001", "[Message]\nDirection=out\nStatus=sent\nSeq=9223372036854775807\n", &back, &why));
    EXPECT_LE(back.seq, int64_t(1) << 53);
    // What is not a record is refused with a reason.
    for (const char *bad : {"", "[Message]\nStatus=sent\n", "[Message]\nDirection=out\nStatus=failed\n",
                            "[Message]\nDirection=out\nStatus=pending-download\n", "\xff\xfe garbage"}) {
        why.clear();
        EXPECT_FALSE(record_of_text("0000000000000001", bad, &back, &why)) << bad;
        EXPECT_FALSE(why.empty());
    }
}

// ---------------------------------------------------------------- the folder
TEST(RorodiredStore, RefusesAFolderOfAnotherUserOrWritableByOthers) {
    const std::string root = temp_dir();
    ASSERT_FALSE(root.empty());
    StoreOptions opt;
    std::string why;
    opt.dir = root + "/new/store";
    auto s = Store::open(opt, &why);
    ASSERT_TRUE(s) << why;
    struct stat st;
    ASSERT_EQ(stat(opt.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0711u) << "reachable by the owners of its files, not listable";
    struct Row {
        const char *what;
        std::function<void(const std::string &)> make;
        bool ok;
    };
    const Row rows[] = {
        {"mode 0700", [](const std::string &d) { mkdir(d.c_str(), 0700); }, true},
        {"world-writable", [](const std::string &d) { mkdir(d.c_str(), 0700), chmod(d.c_str(), 0777); }, false},
        {"group-writable", [](const std::string &d) { mkdir(d.c_str(), 0700), chmod(d.c_str(), 0770); }, false},
        {"a symlink to a folder", [&](const std::string &d) { (void)!symlink(root.c_str(), d.c_str()); }, false},
        {"a file", [](const std::string &d) { put(d, "x"); }, false},
        {"relative", [](const std::string &) {}, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        opt.dir = std::string(r.what) == "relative" ? "store" : root + "/case" + std::to_string(n++);
        r.make(opt.dir);
        why.clear();
        EXPECT_EQ(Store::open(opt, &why) != nullptr, r.ok) << why;
        if (!r.ok) {
            EXPECT_FALSE(why.empty());
        }
    }
    if (geteuid() == 0) {
        opt.dir = root + "/theirs";
        mkdir(opt.dir.c_str(), 0700);
        ASSERT_EQ(chown(opt.dir.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Store::open(opt, &why));
        EXPECT_NE(why.find("another user"), std::string::npos) << why;
    }
    fs::remove_all(root);
}

// ---------------------------------------------------------------- loading
TEST(RorodiredStore, LoadTakesOnlyWholeMessagesAndLeavesTheRestAlone) {
    const std::string root = temp_dir();
    StoreOptions opt;
    opt.dir = root + "/store";
    std::vector<std::string> log;
    opt.log = [&](const std::string &l) { log.push_back(l); };
    std::string why;
    auto store = Store::open(opt, &why);
    ASSERT_TRUE(store) << why;

    struct Clk final : Clock {
        int64_t mono_ms() const override { return 1; }
        int64_t wall_s() const override { return 2148000000; }
    } clock;
    CoreConfig cfg;
    Core core(cfg, clock, *store);
    core.load({});
    // One whole message, composed for real.
    OutMessage out;
    out.recipients = {"+15550100002"};
    out.subject = "kept";
    const std::string good = core.new_id();
    out.transactionId = "T" + good;
    out.parts.push_back(OutPart{"a.txt", "text/plain", {'h', 'i'}});
    std::string name;
    SendRequest req;
    req.id = good;
    req.pdu = compose(out, &name, &why);
    ASSERT_FALSE(req.pdu.empty()) << why;
    ASSERT_TRUE(view_of_pdu(req.pdu, &req.view));
    ASSERT_TRUE(core.submit_send(req).ok());
    // A second one whose PDU is then cut to 400 bytes... of a 300-byte PDU: cut to half.
    const std::string cut = core.new_id();
    req.id = cut;
    out.transactionId = "T" + cut;
    req.pdu = compose(out, &name, &why);
    ASSERT_TRUE(core.submit_send(req).ok());
    fs::resize_file(store->path_of(cut, Blob::Pdu), req.pdu.size() / 2);
    // Stray files: a file manager's copy, another program's file, an upper-case id, a temporary.
    fs::copy_file(opt.dir + "/" + good + ".status", opt.dir + "/" + good + " (copy).status");
    put(opt.dir + "/README", "notes");
    put(opt.dir + "/0123456789ABCDEF.status", "[Message]\nDirection=out\nStatus=sent\n");
    put(opt.dir + "/.tmp-abc123", "half a write");
    log.clear();
    std::vector<Message> loaded = store->load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, good);
    EXPECT_EQ(loaded[0].date, 2148000000) << "a date after 2038 survives";
    EXPECT_EQ(loaded[0].view.subject.value_or(""), "kept");
    EXPECT_EQ(loaded[0].transactionId, "T" + good);
    // Every file that is not taken is left as it was, with one line each.
    EXPECT_TRUE(fs::exists(opt.dir + "/" + good + " (copy).status"));
    EXPECT_TRUE(fs::exists(opt.dir + "/README"));
    EXPECT_TRUE(fs::exists(opt.dir + "/0123456789ABCDEF.status"));
    EXPECT_TRUE(fs::exists(store->path_of(cut, Blob::Pdu)));
    EXPECT_FALSE(fs::exists(opt.dir + "/.tmp-abc123")) << "what an interrupted write left is removed";
    EXPECT_EQ(log.size(), 4u);
    for (const std::string &l : log) EXPECT_TRUE(l.find("left alone") != std::string::npos) << l;
    fs::remove_all(root);
}

// Older versions stored a failure as its bus name: it is read as the failure
// and the record is written anew with the failure's word; a name of no
// failure is read as an unspecified one.
TEST(RorodiredStore, FailuresStoredByTheirBusNamesAreReadAndWrittenAnewAsWords) {
    const std::string root = temp_dir();
    StoreOptions opt;
    opt.dir = root + "/store";
    std::string why;
    auto store = Store::open(opt, &why);
    ASSERT_TRUE(store) << why;
    struct Clk final : Clock {
        int64_t mono_ms() const override { return 1; }
        int64_t wall_s() const override { return 1700000000; }
    } clock;
    Core core(CoreConfig{}, clock, *store);
    core.load({});
    OutMessage out;
    out.recipients = {"+15550100002"};
    out.parts.push_back(OutPart{"a.txt", "text/plain", {'h', 'i'}});
    struct Row {
        const char *stored;
        Failure read;
        const char *written;  // what the status file says after the load
    };
    const Row rows[] = {
        {"org.ofono.mms.Error.PermanentSendingAddressUnresolved", Failure::PermanentSendingAddressUnresolved,
         "Error=permanent-sending-address-unresolved"},
        {"org.ofono.mms.Error.StorageFull", Failure::StorageFull, "Error=storage-full"},
        {"transient-network-problem", Failure::TransientNetworkProblem, "Error=transient-network-problem"},
        {"org.example.NoSuchError", Failure::UnspecifiedError, "Error=org.example.NoSuchError"},
    };
    std::vector<std::string> ids;
    for (const Row &row : rows) {
        SendRequest req;
        req.id = core.new_id();
        out.transactionId = "T" + req.id;
        std::string name;
        req.pdu = compose(out, &name, &why);
        ASSERT_TRUE(view_of_pdu(req.pdu, &req.view));
        ASSERT_TRUE(core.submit_send(req).ok());
        Message m = *core.find(req.id);
        m.status = Status::SendingFailed;
        m.queued = false;
        m.error = Failure::UnspecifiedError;
        std::string text = record_text(m);
        const std::string word = std::string("Error=") + failure_word(Failure::UnspecifiedError);
        ASSERT_NE(text.find(word), std::string::npos);
        text.replace(text.find(word), word.size(), std::string("Error=") + row.stored);
        put(opt.dir + "/" + req.id + ".status", text);
        ids.push_back(req.id);
    }
    const std::vector<Message> loaded = store->load();
    ASSERT_EQ(loaded.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].stored);
        const auto it = std::find_if(loaded.begin(), loaded.end(), [&](const Message &m) { return m.id == ids[i]; });
        ASSERT_NE(it, loaded.end());
        EXPECT_EQ(it->error, rows[i].read);
        const std::vector<uint8_t> now = file_bytes(opt.dir + "/" + ids[i] + ".status");
        EXPECT_NE(std::string(now.begin(), now.end()).find(rows[i].written), std::string::npos);
        // The bus shows the names it showed before.
        if (i < 2) {
            EXPECT_STREQ(error_name(it->error), rows[i].stored);
        }
    }
    fs::remove_all(root);
}

// A restart over a store that was damaged (a status file cut or overwritten,
// a notification or a PDU that no longer decodes): each damaged message is
// left alone with one line saying why, the whole one is loaded as it was.
TEST(RorodiredStore, ARestartOverADamagedStoreLoadsWhatIsWholeAndSaysWhyNotTheRest) {
    const std::string root = temp_dir();
    StoreOptions opt;
    opt.dir = root + "/store";
    std::vector<std::string> log;
    opt.log = [&](const std::string &l) { log.push_back(l); };
    std::string why;
    auto store = Store::open(opt, &why);
    ASSERT_TRUE(store) << why;
    struct Clk final : Clock {
        int64_t mono_ms() const override { return 1; }
        int64_t wall_s() const override { return 1700000000; }
    } clock;
    Core core(CoreConfig{}, clock, *store);
    core.load({});
    OutMessage out;
    out.recipients = {"+15550100002"};
    out.parts.push_back(OutPart{"a.txt", "text/plain", {'h', 'i'}});
    auto submit = [&] {
        SendRequest req;
        req.id = core.new_id();
        out.transactionId = "T" + req.id;
        std::string name;
        req.pdu = compose(out, &name, &why);
        EXPECT_TRUE(view_of_pdu(req.pdu, &req.view));
        EXPECT_TRUE(core.submit_send(req).ok());
        return req.id;
    };
    const std::string whole = submit();
    struct Damage {
        const char *what;     // what the log line says
        const char *file;     // the file of the message that is damaged
        const char *content;  // what it holds now
    };
    const Damage rows[] = {
        {"the status file does not read", ".status", "[Message\nDirection=out"},
        {"no direction", ".status", "[Message]\nStatus=sent\n"},
        {"an unknown status", ".status", "[Message]\nDirection=out\nStatus=lost\n"},
        {"a received message's status", ".status", "[Message]\nDirection=out\nStatus=received\n"},
        {"its PDU does not decode", ".mms", ""},  // as many bytes as it had, none of them a header
        {"its notification", ".ind", "\x8c\x82"},
    };
    std::vector<std::string> damaged;
    for (const Damage &d : rows) {
        std::string id = submit();
        if (std::string(d.file) == ".ind") {
            // A pending download whose notification is overwritten.
            Message m = *core.find(id);
            m.dir = Direction::In;
            m.status = Status::PendingDownload;
            put(opt.dir + "/" + id + ".status", record_text(m));
        }
        const std::string path = opt.dir + "/" + id + d.file;
        const std::string content = *d.content ? std::string(d.content) : std::string(fs::file_size(path), '\x01');
        put(path, content);
        damaged.push_back(id);
    }
    log.clear();
    const std::vector<Message> loaded = store->load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, whole);
    ASSERT_EQ(log.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto line = std::find_if(log.begin(), log.end(),
                                       [&](const std::string &l) { return l.find(damaged[i]) != std::string::npos; });
        ASSERT_NE(line, log.end()) << rows[i].what;
        EXPECT_NE(line->find(rows[i].what), std::string::npos) << *line;
        EXPECT_NE(line->find("left alone"), std::string::npos) << *line;
        EXPECT_TRUE(fs::exists(opt.dir + "/" + damaged[i] + rows[i].file)) << "nothing of it is removed";
    }
    fs::remove_all(root);
}

TEST(RorodiredStore, AMessageWithTransferEncodedPartsShowsEveryPartFromOneFile) {
    const std::string root = temp_dir();
    StoreOptions opt;
    opt.dir = root + "/store";
    opt.chownFiles = geteuid() == 0;
    std::string why;
    auto store = Store::open(opt, &why);
    ASSERT_TRUE(store) << why;
    struct Clk final : Clock {
        int64_t mono_ms() const override { return 1; }
        int64_t wall_s() const override { return 1796642163; }
    } clock;
    CoreConfig cfg;
    cfg.receivedOwner = 65534;
    cfg.receivedGroup = 65534;
    Core core(cfg, clock, *store);
    core.load({});
    Notification n;
    n.location = "http://127.0.0.1:8002/msg/b64";
    Answer a = core.take_notification(n, bytes_of({"\x8C\x82"}), 20);
    ASSERT_TRUE(a.ok()) << a.why;
    const std::string id = core.running()->first;
    const std::string jpeg("\xFF\xD8jpeg\x00bytes\xFF\xD9", 14);
    TransferResult r;
    r.end = TransferEnd::Ok;
    r.pdu = mixed_retrieve_conf(jpeg);
    const std::vector<uint8_t> pdu = r.pdu;
    ASSERT_TRUE(view_of_pdu(r.pdu, &r.view, &r.decodedParts));
    ASSERT_EQ(r.view.attachments.size(), 2u);
    ASSERT_EQ(r.decodedParts.size(), 1u);
    core.transfer_done(id, std::move(r));
    ASSERT_EQ(core.find(id)->status, Status::Received);
    // What an app does: read every attachment from the first one's file, at
    // each one's offset. The bytes are the decoded text and the picture.
    auto check = [&](const View &v) {
        ASSERT_EQ(v.attachments.size(), 2u);
        const std::vector<uint8_t> file = file_bytes(store->path_of(id, Blob::Parts));
        const std::string want[] = {"hello my part", jpeg};
        for (size_t i = 0; i < 2; ++i) {
            const Attachment &x = v.attachments[i];
            EXPECT_EQ(x.partFile, Attachment::kPartsFile) << i;
            ASSERT_LE(x.offset + x.length, file.size()) << i;
            EXPECT_EQ(std::string(file.begin() + static_cast<long>(x.offset),
                                  file.begin() + static_cast<long>(x.offset + x.length)),
                      want[i])
                << i;
        }
        EXPECT_EQ(file.size(), 13u + jpeg.size()) << "exactly the parts";
    };
    check(core.find(id)->view);
    EXPECT_EQ(file_bytes(store->path_of(id, Blob::Pdu)), pdu) << "the PDU is kept as it came";
    EXPECT_FALSE(fs::exists(store->path_of(id, Blob::Notification))) << "the notification goes once the message is in";
    for (const std::string &p : {store->path_of(id, Blob::Parts), store->path_of(id, Blob::Pdu)}) {
        struct stat st;
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0077, 0u) << p << ": nobody but its owner reads it";
        if (opt.chownFiles) {
            EXPECT_EQ(st.st_uid, 65534u) << p;
        }
    }
    // After a restart the attachments point at the same file.
    std::vector<Message> loaded = store->load();
    ASSERT_EQ(loaded.size(), 1u);
    check(loaded[0].view);
    // A store of an older version: a file per decoded part. It loads, and
    // the file of parts is written from the PDU.
    fs::remove(store->path_of(id, Blob::Parts));
    {
        std::ofstream old(store->path_of(id, Blob::Part, 0), std::ios::binary);
        old << "hello my part";
    }
    loaded = store->load();
    ASSERT_EQ(loaded.size(), 1u);
    check(loaded[0].view);
    EXPECT_FALSE(fs::exists(store->path_of(id, Blob::Part, 0))) << "the old part file goes";
    // Delete removes every file of the message.
    Core again(cfg, clock, *store);
    again.load(std::move(loaded));
    again.remove(id, &a);
    EXPECT_TRUE(fs::is_empty(opt.dir));
    fs::remove_all(root);
}

TEST(RorodiredStore, StoredFilesAreNeverReadThroughASymbolicLink) {
    const std::string root = temp_dir();
    StoreOptions opt;
    opt.dir = root + "/store";
    std::vector<std::string> log;
    opt.log = [&](const std::string &l) { log.push_back(l); };
    std::string why;
    auto store = Store::open(opt, &why);
    ASSERT_TRUE(store) << why;
    Message m;
    m.id = "00000000000000ab";
    m.dir = Direction::In;
    m.status = Status::PendingDownload;
    ASSERT_TRUE(store->save_record(m, &why)) << why;
    // Someone else's file behind a link of a message's name.
    fs::rename(opt.dir + "/" + m.id + ".status", root + "/elsewhere");
    fs::create_symlink(root + "/elsewhere", opt.dir + "/" + m.id + ".status");
    EXPECT_TRUE(store->load().empty());
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("left alone"), std::string::npos) << log.back();
    fs::create_symlink(root + "/elsewhere", store->path_of(m.id, Blob::Pdu));
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(store->read_blob(m.id, Blob::Pdu, 0, &bytes, &why));
    EXPECT_TRUE(bytes.empty());
    fs::remove_all(root);
}

// ---------------------------------------------------------------- PDUs
TEST(RorodiredPdu, ReportsAndNotificationsReadFromPushes) {
    // An m-delivery-ind in a WAP push, and a bare m-read-orig-ind.
    std::vector<uint8_t> dind = {0x8C, 0x86, 0x8D, 0x90, 0x8B};
    for (const char *t : {"M1796642163-1"}) dind.insert(dind.end(), t, t + std::strlen(t) + 1);
    dind.push_back(0x97);
    for (const char *t : {"+15550100002/TYPE=PLMN"}) dind.insert(dind.end(), t, t + std::strlen(t) + 1);
    dind.insert(dind.end(), {0x85, 0x04, 0x80, 0x00, 0x00, 0x01, 0x95, 0x81});
    std::vector<uint8_t> push = {0x01, 0x06, 0x01, 0xBE};
    push.insert(push.end(), dind.begin(), dind.end());
    PushKind kind = PushKind::Other;
    std::string why;
    std::vector<uint8_t> pdu = pdu_of_push(push, &kind, &why);
    ASSERT_EQ(kind, PushKind::DeliveryInd) << why;
    Report r;
    ASSERT_TRUE(report_of_pdu(pdu, kind, &r, &why)) << why;
    EXPECT_EQ(r.kind, Report::Kind::Delivery);
    EXPECT_EQ(r.messageId, "M1796642163-1");
    EXPECT_EQ(r.recipient, "+15550100002");
    EXPECT_EQ(r.status, "retrieved");

    std::vector<uint8_t> rind = {0x8C, 0x88, 0x8D, 0x92, 0x8B};
    for (const char *t : {"M1796642163-1"}) rind.insert(rind.end(), t, t + std::strlen(t) + 1);
    rind.push_back(0x97);
    for (const char *t : {"+15550100001/TYPE=PLMN"}) rind.insert(rind.end(), t, t + std::strlen(t) + 1);
    const std::string from = "+15550100002/TYPE=PLMN";
    rind.insert(rind.end(), {0x89, static_cast<uint8_t>(from.size() + 2), 0x80});
    rind.insert(rind.end(), from.begin(), from.end());
    rind.push_back(0);
    rind.insert(rind.end(), {0x9B, 0x81});
    pdu = pdu_of_push(rind, &kind, &why);
    ASSERT_EQ(kind, PushKind::ReadOrigInd) << why;
    ASSERT_TRUE(report_of_pdu(pdu, kind, &r, &why)) << why;
    EXPECT_EQ(r.kind, Report::Kind::Read);
    EXPECT_EQ(r.recipient, "+15550100002") << "the reader";
    EXPECT_EQ(r.status, "deleted");
    // Reports that name no reader or recipient, or no known Read-Status, change nothing.
    struct Bad {
        const char *what;
        PushKind kind;
        std::vector<uint8_t> pdu;
    };
    std::vector<uint8_t> noReader(rind.begin(), rind.end() - static_cast<long>(from.size() + 6));
    noReader.insert(noReader.end(), {0x89, 0x01, 0x81, 0x9B, 0x80});  // From: insert-address
    std::vector<uint8_t> oddStatus(rind.begin(), rind.end() - 1);
    oddStatus.push_back(0x85);
    std::vector<uint8_t> noStatus(rind.begin(), rind.end() - 2);
    std::vector<uint8_t> noTo(dind.begin(), dind.begin() + 5 + 14);
    noTo.insert(noTo.end(), {0x95, 0x81});
    for (const Bad &bad : {Bad{"read report without reader", PushKind::ReadOrigInd, noReader},
                           Bad{"Read-Status 0x85", PushKind::ReadOrigInd, oddStatus},
                           Bad{"no Read-Status", PushKind::ReadOrigInd, noStatus},
                           Bad{"delivery report without To", PushKind::DeliveryInd, noTo}}) {
        why.clear();
        EXPECT_FALSE(report_of_pdu(bad.pdu, bad.kind, &r, &why)) << bad.what;
        EXPECT_FALSE(why.empty()) << bad.what;
    }

    // A notification with a relative Expiry.
    std::vector<uint8_t> ind = {0x8C, 0x82, 0x98};
    for (const char *t : {"T1"}) ind.insert(ind.end(), t, t + std::strlen(t) + 1);
    ind.insert(ind.end(), {0x8D, 0x90, 0x8A, 0x80, 0x8E, 0x02, 0x04, 0x00, 0x88, 0x05, 0x81, 0x03, 0x01, 0x51, 0x80, 0x83});
    for (const char *t : {"http://127.0.0.1:8002/msg/1"}) ind.insert(ind.end(), t, t + std::strlen(t) + 1);
    Notification n;
    ASSERT_TRUE(notification_of_ind(ind, &n, &why)) << why;
    EXPECT_EQ(n.location, "http://127.0.0.1:8002/msg/1");
    EXPECT_EQ(n.expiryRelative, 86400);
    EXPECT_EQ(n.expiry, 0);
    EXPECT_EQ(n.size, 1024u);
    // Malformed pushes are refused with a reason.
    for (const std::vector<uint8_t> &bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x01, 0x06, 0x7F},
                                            std::vector<uint8_t>{0x8C, 0x80}, std::vector<uint8_t>{0x01, 0x06, 0x01, 0x83, 0x8C}}) {
        why.clear();
        EXPECT_TRUE(pdu_of_push(bad, &kind, &why).empty());
        EXPECT_EQ(kind, PushKind::Other);
        EXPECT_FALSE(why.empty());
    }
}

TEST(RorodiredPdu, ComposedMessagesReadBackWithOrWithoutAPresentation) {
    struct Row {
        const char *what;
        bool autoSmil;
        std::optional<std::string> smil;
        bool wantSmil;
    };
    const Row rows[] = {
        {"composer lays it out", true, std::nullopt, true},
        {"no presentation: multipart/mixed", false, std::nullopt, false},
        {"the client's presentation", false, std::string("<smil><body><par><img src=\"photo.jpg\"/></par></body></smil>"), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        OutMessage m;
        m.recipients = {"+15550100002", "someone@example.org"};
        m.subject = "Hello";
        m.smil = row.smil;
        m.autoCreateSmil = row.autoSmil;
        m.transactionId = "T0000000000000001";
        m.parts.push_back(OutPart{"<photo.jpg>", "image/jpeg", std::vector<uint8_t>(100, 0xFF)});
        m.parts.push_back(OutPart{"note.txt", "text/plain", {'h', 'i'}});
        std::string name, why;
        std::vector<uint8_t> pdu = compose(m, &name, &why);
        ASSERT_FALSE(pdu.empty()) << name << ": " << why;
        View v;
        ASSERT_TRUE(view_of_pdu(pdu, &v));
        EXPECT_EQ(v.subject.value_or(""), "Hello");
        EXPECT_EQ(v.recipients, m.recipients);
        EXPECT_EQ(v.transactionId, "T0000000000000001");
        EXPECT_EQ(v.smil.has_value(), row.wantSmil);
        ASSERT_GE(v.attachments.size(), 2u);
        for (const Attachment &a : v.attachments) {
            EXPECT_EQ(a.partFile, -1);
            ASSERT_LE(a.offset + a.length, pdu.size());
        }
    }
    OutMessage empty;
    empty.recipients = {"+15550100002"};
    std::string name, why;
    EXPECT_TRUE(compose(empty, &name, &why).empty());
    EXPECT_EQ(name, "org.ofono.mms.Error.InvalidArguments");
}

TEST(RorodiredPdu, TextsAreCutAtACharacterBoundary) {
    const std::string greek = "Χαιρετίσματα";  // two bytes per letter
    for (size_t max = 0; max <= greek.size() + 2; ++max) {
        const std::string t = clean_text(greek.data(), greek.size(), max);
        EXPECT_LE(t.size(), max);
        EXPECT_TRUE(g_utf8_validate(t.c_str(), static_cast<gssize>(t.size()), nullptr)) << max;
        EXPECT_EQ(greek.compare(0, t.size(), t), 0);
        EXPECT_GE(t.size() + 1, std::min(max, greek.size())) << "cut no more than one character short";
    }
    const char raw[] = {'a', 0, '\xff', 'b'};
    const std::string t = clean_text(raw, sizeof raw);
    EXPECT_EQ(t.find('\0'), std::string::npos);
    EXPECT_TRUE(g_utf8_validate(t.c_str(), -1, nullptr));
}

TEST(RorodiredTransport, OnlyTheRelaysHostAndPortAreFetched) {
    TransportSettings s;
    s.relayUrl = "http://127.0.0.1:8002/mms";
    struct Row {
        const char *location;
        bool ok;
    };
    const Row rows[] = {
        {"http://127.0.0.1:8002/msg/M1", true},
        {"HTTP://127.0.0.1:8002/other/path?x=1", true},
        {"http://127.0.0.1:8003/msg/M1", false},
        {"http://127.0.0.1/msg/M1", false},
        {"http://127.0.0.2:8002/msg/M1", false},
        {"http://evil@127.0.0.1:8002/msg/M1", false},
        {"http://127.0.0.1:8002@198.51.100.7/msg", false},
        {"https://127.0.0.1:8002/msg/M1", false},
        {"ftp://127.0.0.1:8002/msg/M1", false},
        {"http://127.0.0.1:8002/msg/\xc3\xa9", false},
        {"http://127.0.0.1:8002/msg/a b", false},
        {"/msg/M1", false},
        {"http://127.0.0.1:99999/x", false},
        {"", false},
    };
    for (const Row &r : rows) {
        std::string why;
        EXPECT_EQ(location_allowed(s, r.location, &why), r.ok) << r.location << ": " << why;
        if (!r.ok) {
            EXPECT_FALSE(why.empty());
        }
    }
    s.relayUrl = "http://mmsc.example:80/";
    std::string why;
    EXPECT_TRUE(location_allowed(s, "http://MMSC.example/m/1", &why)) << why;
    // An IPv6 relay: the same literal, brackets and port as the reader takes them.
    s.relayUrl = "http://[::1]:8002/mms";
    EXPECT_TRUE(location_allowed(s, "http://[::1]:8002/msg/M1", &why)) << why;
    EXPECT_FALSE(location_allowed(s, "http://[::1]:8003/msg/M1", &why));
    EXPECT_FALSE(location_allowed(s, "http://[::2]:8002/msg/M1", &why));
    EXPECT_FALSE(location_allowed(s, "http://::1:8002/msg/M1", &why));
    EXPECT_FALSE(location_allowed(s, "http://127.0.0.1:8002/msg/M1", &why));
}

// The relay URL and the proxy setting are read by the library's URL reader:
// what it refuses the service refuses, with its words.
TEST(RorodiredTransport, RelayAndProxySettingsAreReadAsTheLibraryReadsThem) {
    struct UrlRow {
        const char *url;
        bool ok;
    };
    for (const UrlRow &r : {UrlRow{"http://127.0.0.1:8002/mms", true}, UrlRow{"http://mmsc.example/", true},
                            UrlRow{"http://[::1]:8002/mms", true}, UrlRow{"http://mmsc.example", true},
                            UrlRow{"https://mmsc.example/mms", false}, UrlRow{"mmsc.example/mms", false},
                            UrlRow{"http://user@mmsc.example/mms", false}, UrlRow{"http://mmsc.example:0/", false},
                            UrlRow{"http://mmsc.example:65536/", false}, UrlRow{"http://[::1/mms", false},
                            UrlRow{"http://mms c.example/", false}, UrlRow{"http:///mms", false},
                            UrlRow{"http://bad_host!/", false}, UrlRow{"", false}}) {
        std::string why;
        EXPECT_EQ(read_relay_url(r.url, &why), r.ok) << r.url << ": " << why;
        EXPECT_EQ(why.empty(), r.ok) << r.url;
    }
    struct ProxyRow {
        const char *text;
        bool ok;
        const char *host, *port, *shown;
    };
    for (const ProxyRow &r : {ProxyRow{"127.0.0.1:8080", true, "127.0.0.1", "8080", "127.0.0.1:8080"},
                              ProxyRow{"[::1]:8080", true, "::1", "8080", "[::1]:8080"},
                              ProxyRow{"proxy.example:3128", true, "proxy.example", "3128", "proxy.example:3128"},
                              ProxyRow{"", true, "", "", ""},
                              ProxyRow{"proxy.example", false, "", "", ""},
                              ProxyRow{"::1:8080", false, "", "", ""},
                              ProxyRow{"[::1]", false, "", "", ""},
                              ProxyRow{"proxy.example:99999", false, "", "", ""},
                              ProxyRow{"proxy.example:80a", false, "", "", ""},
                              ProxyRow{"user@proxy.example:80", false, "", "", ""},
                              ProxyRow{"http://proxy.example:80", false, "", "", ""},
                              ProxyRow{"proxy.example:80/x", false, "", "", ""}}) {
        std::string host = "x", port = "x", why;
        EXPECT_EQ(read_proxy(r.text, &host, &port, &why), r.ok) << r.text << ": " << why;
        if (!r.ok) {
            EXPECT_FALSE(why.empty()) << r.text;
            continue;
        }
        EXPECT_EQ(host, r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
        Settings set;
        set.proxyHost = host;
        set.proxyPort = port;
        EXPECT_EQ(set.proxy_text(), r.shown) << "written back as read";
    }
}

// ---------------------------------------------------------------- host file helpers
TEST(HostFiles, ListsDropEmptyEntriesAndStopAtTheirLimit) {
    struct Row {
        const char *text, *seps;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"+15550100002,", ",", {"+15550100002"}},
        {",,+1, ,+2,,", ",", {"+1", "+2"}},
        {" a ;; b ", ";", {"a", "b"}},
        {"a,b;c", ",;", {"a", "b", "c"}},
        {"", ",", {}},
        {"\t", ",", {}},
    };
    for (const Row &r : rows) EXPECT_EQ(rrhost::split_list(r.text, r.seps), r.want) << r.text;
    bool truncated = false;
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "+1555,";
    EXPECT_EQ(rrhost::split_list(many, ",", 101, &truncated).size(), 101u);
    EXPECT_TRUE(truncated);
}

TEST(HostFiles, OnlyRegularFilesWithinTheLimitAreRead) {
    const std::string d = temp_dir();
    put(d + "/small", "hello");
    const std::string big = d + "/big";
    {
        std::ofstream(big).flush();
        fs::resize_file(big, uint64_t(1) << 30);  // sparse: refused before a byte is read
    }
    mkfifo((d + "/fifo").c_str(), 0600);
    struct Row {
        std::string path;
        size_t limit;
        rrhost::ReadFail want;
    };
    const Row rows[] = {
        {d + "/small", 5, rrhost::ReadFail::None},
        {d + "/small", 4, rrhost::ReadFail::TooLarge},
        {big, 307200, rrhost::ReadFail::TooLarge},
        {d, 1000, rrhost::ReadFail::Directory},
        {d + "/fifo", 1000, rrhost::ReadFail::NotRegular},  // without a writer: no blocking
        {"/dev/null", 1000, rrhost::ReadFail::NotRegular},
        {d + "/missing", 1000, rrhost::ReadFail::NotOpened},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> out{1, 2, 3};
        const rrhost::ReadResult got = rrhost::read_regular_file(r.path, r.limit, &out);
        EXPECT_EQ(got.fail, r.want) << r.path << ": " << got.why;
        EXPECT_EQ(out.empty(), r.want != rrhost::ReadFail::None) << r.path;
    }
    fs::remove_all(d);
}

TEST(HostFiles, APtyPathNeverBecomesTheControllingTerminal) {
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();  // a session without a terminal, as a service runs
        std::vector<uint8_t> out;
        const rrhost::ReadResult r = rrhost::read_regular_file(name, 1000, &out);
        const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY);
        _exit(r.fail == rrhost::ReadFail::NotRegular && tty < 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the pty became the controlling terminal or was read";
}

TEST(HostFiles, AtomicWritesReplaceOnlyRegularFilesAndLeaveNothingOnFailure) {
    const std::string d = temp_dir();
    std::string why;
    rrhost::WriteOptions opt;
    opt.mode = 0640;
    ASSERT_TRUE(rrhost::write_file_atomic(d + "/a", "first", 5, opt, &why)) << why;
    ASSERT_TRUE(rrhost::write_file_atomic(d + "/a", "second", 6, opt, &why)) << why;
    const std::vector<uint8_t> got = file_bytes(d + "/a");
    EXPECT_EQ(std::string(got.begin(), got.end()), "second");
    struct stat st;
    ASSERT_EQ(stat((d + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    mkfifo((d + "/fifo").c_str(), 0600);
    mkdir((d + "/dir").c_str(), 0700);
    for (const std::string &p : {d + "/fifo", d + "/dir", d + "/missing/x"}) {
        why.clear();
        EXPECT_FALSE(rrhost::write_file_atomic(p, "x", 1, &why)) << p;
        EXPECT_NE(why.find(p), std::string::npos) << why;
    }
    struct stat fifo;
    ASSERT_EQ(lstat((d + "/fifo").c_str(), &fifo), 0);
    EXPECT_TRUE(S_ISFIFO(fifo.st_mode));
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(d)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"a", "fifo", "dir"})) << "no temporary file is left";
    EXPECT_TRUE(rrhost::is_temporary_name(".tmp-abc123"));
    EXPECT_FALSE(rrhost::is_temporary_name(".tmp-abc"));
    EXPECT_FALSE(rrhost::is_temporary_name("0123456789abcdef.mms"));
    fs::remove_all(d);
}

}  // namespace
}  // namespace rrd
