// The updater against a stand-in update server on loopback HTTPS (a per-run CA made
// with the openssl CLI), with archives made by tar and Python's tarfile and signed by
// Debian's minisign. Every refused offer must leave the installed folder and its
// parent exactly as they were.
#include "platform/updater.hpp"

#include "model_service.hpp"

#include "velmora_base/base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace updater_test {

namespace {
namespace fs = std::filesystem;
namespace up = app_lib::platform::updater;
using app_lib::Json;

// Binary mode keeps archive bytes as they are. A file that cannot be opened gives an empty string,
// not an error.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// content is flushed and closed when the function returns.
void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Returns the status from std::system, 0 on success. Output is discarded, and input comes from
// /dev/null so that a tool asking a question gets end of file instead of blocking the test.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1 </dev/null").c_str()); }

// Every path under `dir` with a regular file's content, a folder's marker.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keys are paths relative to `dir` and the map sorts them, so two snapshots compare equal
    // whatever order the directory is listed in. Permissions and times are not part of the
    // comparison.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        auto rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_regular_file() ? read_file(e.path()) : std::string(e.is_directory() ? "<dir>" : "<other>");
    }
    return out;
}

// One world: the PKI, two minisign keys, the installed program and the server.
class UpdaterWorld {
public:
    // Failures are gathered in ok_ because gtest's ASSERT macros cannot be used in a constructor;
    // a test therefore asserts ok() before using the world. The server starts last, since its
    // command line names the certificate, the key and the routes file written by the steps before
    // it.
    UpdaterWorld() : dir_(copilot_test::fresh_dir("updater")) {
        ok_ = copilot_test::make_pki(dir_) && keys("k1") && keys("k2");
        fs::create_directories(dir_ / "other-ca");
        // A second, unrelated authority: its ca.pem lets a test configure a root that did not
        // issue the server's certificate.
        ok_ = ok_ && copilot_test::make_pki(dir_ / "other-ca");
        write_file(installed() / "velmora", "#!/bin/sh\necho old\n");
        write_file(installed() / "resources" / "old.txt", "old resources");
        fs::permissions(installed() / "velmora", fs::perms::owner_all);
        routes_ = Json::object();
        save_routes();
        velmora_base::Command cmd{"/usr/bin/python3",
                                  {std::string(VELMORA_TESTING_DIR) + "/updates/update_server.py", "--routes",
                                   (dir_ / "routes.json").string(), "--cert", (dir_ / "server.pem").string(), "--key",
                                   (dir_ / "server.key").string()}};
        server_ = std::make_unique<PeerProcess>(cmd);
        ok_ = ok_ && server_->ok();
    }
    ~UpdaterWorld() {
        // The server object is destroyed before the folder that holds its routes and certificate.
        // The removal below takes an error code so that it cannot throw out of the destructor.
        server_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool ok() const { return ok_; }
    const fs::path& dir() const { return dir_; }
    // The program folder has a parent of its own, so a snapshot or listing of `inst` also shows
    // anything left beside the program.
    fs::path installed() const { return dir_ / "inst" / "app"; }
    std::string base() const { return "https://localhost:" + std::to_string(server_->port()); }

    std::string public_key(const std::string& name) const {
        // The whole .pub file is encoded, its comment line included, and not just the key line.
        return velmora_base::base64_encode(read_file(dir_ / (name + ".pub")));
    }

    // Builds a new value on each call, so a test can alter its copy without affecting later ones.
    // The version and architecture here must agree with check_path(), or the updater would ask for
    // a path that has no route.
    up::Config config() const {
        up::Config c;
        c.base_url = base();
        c.public_key = public_key("k1");
        c.ca_file = (dir_ / "ca.pem").string();
        c.install_dir = installed();
        c.current_version = "1.1.25";
        c.arch = "x86_64";
        c.connect_limit = std::chrono::seconds(20);
        c.check_limit = std::chrono::seconds(60);
        return c;
    }
    std::string check_path() const { return "/update/draveno/velmora/linux-x86_64/1.1.25"; }

    // A program folder packed with tar: `velmora` and resources/.
    fs::path pack(const std::string& name, const std::string& program) {
        auto src = dir_ / ("src-" + name);
        write_file(src / "velmora", program);
        write_file(src / "resources" / "new.txt", "new resources");
        // tar records these permissions, and the install test later looks for the owner's execute
        // bit on the unpacked program.
        fs::permissions(src / "velmora", fs::perms::owner_all);
        auto out = dir_ / (name + ".tar.gz");
        // Packing `.` from inside the source folder puts the program and resources at the
        // archive's root, with no enclosing folder.
        EXPECT_EQ(sh("tar -czf '" + out.string() + "' -C '" + src.string() + "' ."), 0);
        return out;
    }

    // An archive holding an entry tar would not make: "../x", "/abs", a link.
    fs::path pack_odd(const std::string& name, const std::string& kind) {
        auto out = dir_ / (name + ".tar.gz");
        auto script = dir_ / "odd.py";
        // The script always adds a proper `velmora` entry first, so a refusal is due to the odd
        // entry after it and not to a missing program. Python's tarfile writes such names as
        // given.
        write_file(script, R"PY(
import io, sys, tarfile
out, kind = sys.argv[1], sys.argv[2]
with tarfile.open(out, "w:gz") as t:
    def add(name, data):
        info = tarfile.TarInfo(name); info.size = len(data); info.mode = 0o755
        t.addfile(info, io.BytesIO(data))
    add("velmora", b"#!/bin/sh\necho new\n")
    if kind == "dotdot":
        add("../x", b"escape")
    elif kind == "absolute":
        add("/tmp/velmora-update-absolute", b"escape")
    elif kind == "symlink":
        info = tarfile.TarInfo("resources/link"); info.type = tarfile.SYMTYPE; info.linkname = "/etc/passwd"
        t.addfile(info)
)PY");
        EXPECT_EQ(sh("/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' " + kind), 0);
        return out;
    }

    // The signature file's text; `legacy` signs the file itself ("Ed"). An empty
    // comment leaves minisign's own: the time and the file's name.
    std::string sign(const fs::path& file, const std::string& key = "k1", bool legacy = false,
                     const std::string& comment = "velmora 1.2.0") {
        // The key's name is part of the file name, for example good.tar.gz.k2.minisig, so
        // signatures by two keys stay apart. Signing again with the same key reuses the path, but
        // callers hold the returned text and keep the earlier signature.
        auto sig = fs::path(file.string() + "." + key + ".minisig");
        std::string trusted = comment.empty() ? "" : " -t '" + comment + "'";
        EXPECT_EQ(sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / (key + ".key")).string() +
                     "' -m '" + file.string() + "' -x '" + sig.string() + "'" + trusted),
                  0);
        return read_file(sig);
    }

    void offer(const std::string& version, const std::string& url, const std::string& signature,
               const std::string& notes = "  Faster mirroring.\nFewer crashes.  ") {
        // The signature travels as base64 of the complete signature file. The default notes have
        // spaces at both ends so that a test can see them trimmed.
        Json answer{{"version", version}, {"notes", notes}, {"url", url},
                    {"signature", velmora_base::base64_encode(signature)}, {"pub_date", "2026-12-01T00:00:00Z"}};
        route(check_path(), {{"status", 200}, {"body", answer.dump()}, {"type", "application/json"}});
    }
    void route(const std::string& path, Json answer) {
        // Replaces the whole answer for this path, so nothing from an earlier answer remains, and
        // writes the routes out at once for the running server.
        routes_[path] = std::move(answer);
        save_routes();
    }
    void serve(const std::string& path, const fs::path& file, Json extra = Json::object()) {
        // A caller may pass `{}`, which makes a null value; assigning the first key turns it into
        // an object. Other keys, such as "chunked" or "short", stay in the route beside these two.
        extra["status"] = 200;
        extra["file"] = file.string();
        route(path, extra);
    }

private:
    bool keys(const std::string& name) {
        // -W makes a key without a password, so neither this command nor later signing has to
        // prompt, which would fail with input closed off by sh().
        return sh("minisign -G -W -p '" + (dir_ / (name + ".pub")).string() + "' -s '" + (dir_ / (name + ".key")).string() + "'") == 0;
    }
    void save_routes() {
        // The rename swaps in a finished file within one folder, so a reader sees either the old
        // routes or the new ones and never a half-written file.
        write_file(dir_ / "routes.json.tmp", routes_.dump());
        fs::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
    }

    fs::path dir_;
    bool ok_ = false;
    Json routes_;
    std::unique_ptr<PeerProcess> server_;
};

struct Progress {
    std::vector<Json> events;
    up::ProgressSink sink() {
        // The sink keeps a pointer to this object, which must therefore stay in place and outlive
        // the install that calls it.
        return [this](const Json& e) { events.push_back(e); };
    }
    // Adds up the sizes of the single chunks; the "Started" event carries no chunk and is skipped.
    std::uint64_t downloaded() const {
        std::uint64_t n = 0;
        for (auto& e : events)
            if (e["event"] == "Progress") n += e["data"]["chunkLength"].get<std::uint64_t>();
        return n;
    }
};

TEST(Updater, KeysAndSignaturesDecode) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    auto key = up::parse_public_key(w.public_key("k1"));
    ASSERT_TRUE(key) << key.error();
    // 152 characters are 38 base64 groups of four, so the encoded file has 112 to 114 bytes.
    EXPECT_EQ(w.public_key("k1").size(), 152u);
    EXPECT_FALSE(up::parse_public_key(""));
    EXPECT_FALSE(up::parse_public_key("bm90IGEga2V5"));  // "not a key"
    auto file = w.pack("plain", "#!/bin/sh\n");
    auto sig = up::parse_signature(w.sign(file));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(sig->prehashed);
    EXPECT_EQ(sig->trusted_comment, "velmora 1.2.0");
    EXPECT_TRUE(up::verify_file(*key, *sig, file));
    auto legacy = up::parse_signature(w.sign(file, "k1", true));
    ASSERT_TRUE(legacy);
    EXPECT_FALSE(legacy->prehashed);
    EXPECT_TRUE(up::verify_file(*key, *legacy, file));
    // "AAAA" decodes to just three bytes, and the lines for the trusted comment are absent too.
    EXPECT_FALSE(up::parse_signature("untrusted comment: x\nAAAA\n"));
}

TEST(Updater, VersionsCompareByNumber) {
    // Parts compare as numbers: 1.10.0 is above 1.9.9 because 10 is greater than 9, although text
    // order says otherwise. Missing parts count as zero and leading zeros are ignored. An empty or
    // non-numeric part gives no result, while a part too large for 64 bits still compares as
    // greater.
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> want;
    } cases[] = {{"1.1.26", "1.1.25", 1}, {"1.10.0", "1.9.9", 1}, {"1.1.25", "1.1.25", 0}, {"1.1", "1.1.0", 0},
                 {"1.1.24", "1.1.25", -1}, {"01.2", "1.2", 0},  {"1.2.x", "1.2", std::nullopt}, {"", "1", std::nullopt},
                 {"1..2", "1", std::nullopt}, {"99999999999999999999.1", "2", 1}};
    for (auto& c : cases) EXPECT_EQ(up::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Updater, EndpointNamesTargetArchAndVersion) {
    up::Config c;
    // The trailing slash must not appear twice in the endpoint.
    c.base_url = "https://updates.example.org/";
    c.arch = "x86_64";
    c.current_version = "1.1.25";
    EXPECT_EQ(up::endpoint(c), "https://updates.example.org/update/draveno/velmora/linux-x86_64/1.1.25");
}

TEST(Updater, NewerUpdateInstallsAndSwapsTheFolder) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    // Both rounds share one world, and config() still reports 1.1.25 in the second, so 1.3.0 is
    // again judged against the same starting version.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        auto archive = w.pack(legacy ? "legacy" : "new", "#!/bin/sh\necho new\n");
        w.serve("/a.tar.gz", archive);
        const std::string version = legacy ? "1.3.0" : "1.2.0";
        // The trusted comment has to name the offered version, because install compares the two;
        // sign()'s default names 1.2.0 and would not do for 1.3.0.
        w.offer(version, w.base() + "/a.tar.gz", w.sign(archive, "k1", legacy, "velmora " + version));
        up::Updater updater(w.config());
        auto found = updater.check();
        ASSERT_TRUE(found) << found.error();
        // The result has two levels: the outer one says the check itself worked, the inner one
        // that it found a newer version.
        ASSERT_TRUE(*found);
        EXPECT_EQ((*found)->notes, "Faster mirroring.\nFewer crashes.");
        auto j = up::offer_json(**found, "1.1.25");
        EXPECT_EQ(j["currentVersion"], "1.1.25");
        Progress p;
        auto r = updater.install((*found)->version, p.sink());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(w.installed() / "velmora"), "#!/bin/sh\necho new\n");
        EXPECT_TRUE(fs::exists(w.installed() / "resources" / "new.txt"));
        // The old resource is gone because the folder is replaced as a whole, not merged with the
        // new content.
        EXPECT_FALSE(fs::exists(w.installed() / "resources" / "old.txt"));
        EXPECT_TRUE((fs::status(w.installed() / "velmora").permissions() & fs::perms::owner_exec) != fs::perms::none);
        // Nothing beside the program folder is left.
        EXPECT_EQ(std::distance(fs::directory_iterator(w.installed().parent_path()), fs::directory_iterator()), 1);
        ASSERT_FALSE(p.events.empty());
        EXPECT_EQ(p.events.front()["event"], "Started");
        EXPECT_EQ(p.events.front()["data"]["contentLength"], fs::file_size(archive));
        // Equality with the file's size shows that no chunk was left out or reported twice.
        EXPECT_EQ(p.downloaded(), fs::file_size(archive));
        // The kept update is used up.
        EXPECT_FALSE(updater.install((*found)->version, p.sink()));
    }
}

TEST(Updater, ChunkedDownloadAnnouncesNoTotal) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    auto archive = w.pack("chunked", "#!/bin/sh\necho chunked\n");
    w.serve("/c.tar.gz", archive, {{"chunked", true}});
    w.offer("1.2.0", w.base() + "/c.tar.gz", w.sign(archive));
    up::Updater updater(w.config());
    auto found = updater.check();
    ASSERT_TRUE(found && *found);
    Progress p;
    auto r = updater.install("1.2.0", p.sink());
    ASSERT_TRUE(r) << r.error();
    // A chunked answer carries no length in advance, so the total is null, while the chunk sizes
    // still add up to the whole file.
    EXPECT_TRUE(p.events.front()["data"]["contentLength"].is_null());
    EXPECT_EQ(p.downloaded(), fs::file_size(archive));
}

TEST(Updater, NoUpdateWhenNotNewer) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    auto archive = w.pack("old", "#!/bin/sh\n");
    // The three offers are equal, lower in the last part, and shorter: 1.0 falls below 1.1.25 at
    // its second part.
    for (const char* version : {"1.1.25", "1.1.24", "1.0"}) {
        w.offer(version, w.base() + "/a.tar.gz", w.sign(archive));
        up::Updater updater(w.config());
        auto found = updater.check();
        ASSERT_TRUE(found) << found.error();
        EXPECT_FALSE(*found) << version;
        // Install works on the update kept by a successful check; as none was kept here, it fails
        // even when given the offered version.
        EXPECT_FALSE(updater.install(version, nullptr));
    }
    // Status 204 means no content, which counts as a successful check without an update and not as
    // an error.
    w.route(w.check_path(), {{"status", 204}, {"body", ""}});
    up::Updater updater(w.config());
    auto none = updater.check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

// Each offer is announced and then refused at install, with nothing changed.
TEST(Updater, RefusedInstallsChangeNothing) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    auto good = w.pack("good", "#!/bin/sh\necho new\n");
    auto other = w.pack("other", "#!/bin/sh\necho other\n");
    auto tampered = w.dir() / "tampered.tar.gz";
    {
        auto bytes = read_file(good);
        // Flipping one bit keeps the size unchanged, so the length cannot give the change away and
        // the signature has to.
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(tampered, bytes);
    }
    auto good_sig = w.sign(good);
    std::string altered = good_sig;
    {
        // The search text is 18 characters long, which puts `at` on the comment's first letter.
        // Its leading newline keeps it from matching inside "untrusted comment: " on the first
        // line. Here "velmora 1.2.0" becomes "welmora 1.2.0": the version still fits, so the
        // refusal must come from the signature over the comment.
        auto at = altered.find("\ntrusted comment: ") + 18;
        altered[at] = altered[at] == 'v' ? 'w' : 'v';
    }
    // An empty signature means that the served file is signed properly within the loop, which
    // leaves the archive's content as the one reason for refusal.
    struct Case {
        std::string name;
        fs::path served;
        std::string signature;
        std::string url_scheme = "https";
        Json extra = Json::object();
        std::string want;
    };
    std::vector<Case> cases = {
        {"tampered archive", tampered, good_sig, "https", {}, "does not match its archive"},
        {"signed by another key", good, w.sign(good, "k2"), "https", {}, "signed with another key"},
        {"signature of another file", good, w.sign(other), "https", {}, "does not match its archive"},
        {"altered trusted comment", good, altered, "https", {}, "trusted comment does not verify"},
        {"dot-dot entry", w.pack_odd("dotdot", "dotdot"), "", "https", {}, "outside its folder"},
        {"absolute entry", w.pack_odd("absolute", "absolute"), "", "https", {}, "outside its folder"},
        {"symbolic link", w.pack_odd("symlink", "symlink"), "", "https", {}, "neither a file nor a folder"},
        {"http archive address", good, good_sig, "http", {}, "not https"},
        {"body shorter than its length", good, good_sig, "https", {{"short", 100}}, "download failed"},
    };
    // Taken on the parent of the program folder, so a staging folder left beside it would show up
    // as a difference.
    auto before = snapshot(w.dir() / "inst");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sig = c.signature.empty() ? w.sign(c.served) : c.signature;
        w.serve("/x.tar.gz", c.served, c.extra);
        // The expected text is "not https" and not a failed download, so the address is turned
        // down for its scheme.
        std::string url = c.url_scheme == "http" ? "http://localhost:1/x.tar.gz" : w.base() + "/x.tar.gz";
        w.offer("1.2.0", url, sig);
        up::Updater updater(w.config());
        auto found = updater.check();
        ASSERT_TRUE(found) << found.error();
        ASSERT_TRUE(*found);
        auto r = updater.install("1.2.0", nullptr);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
        EXPECT_EQ(snapshot(w.dir() / "inst"), before);
        // This entry's target lies outside the snapshot, so it needs a check of its own.
        EXPECT_FALSE(fs::exists("/tmp/velmora-update-absolute"));
    }
    // A redirect to plain http is not followed.
    w.route("/r.tar.gz", {{"location", "http://localhost:1/x.tar.gz"}});
    // The offered address is https and passes the first test of the scheme; the refusal comes from
    // the redirect's target.
    w.offer("1.2.0", w.base() + "/r.tar.gz", good_sig);
    up::Updater updater(w.config());
    ASSERT_TRUE(updater.check());
    auto r = updater.install("1.2.0", nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("only https"), std::string::npos) << r.error();
    EXPECT_EQ(snapshot(w.dir() / "inst"), before);
}

// The version a signature vouches for is read from its trusted comment alone.
TEST(Updater, SignedVersionIsReadFromTheTrustedComment) {
    // The accepted rows also show what is not read as a version: the bare timestamp, and the
    // digits in aarch64 and x86_64. Versions are compared by number, so a comment naming 1.2
    // vouches for 1.2.0. The refused rows guard against matching part of a longer one, as 1.2.0
    // within 11.2.0 or 1.2.0.1.
    struct Case {
        const char* comment;
        const char* version;
        const char* want;  // empty: accepted
    } cases[] = {
        {"velmora 1.2.0", "1.2.0", ""},
        {"timestamp:1767225600\tfile:velmora-1.2.0-linux-x86_64.tar.gz\thashed", "1.2.0", ""},
        {"timestamp:1767225600\tfile:velmora_1.2.0.tar.gz", "1.2.0", ""},
        {"release v1.2.0 for aarch64", "1.2.0", ""},
        {"velmora 1.2", "1.2.0", ""},
        {"velmora 1.2.0.", "1.2.0", ""},
        {"velmora 1.1.0", "1.2.0", "the update's signature is for version 1.1.0, not 1.2.0"},
        {"velmora 11.2.0", "1.2.0", "the update's signature is for version 11.2.0, not 1.2.0"},
        {"velmora 1.2.0.1", "1.2.0", "the update's signature is for version 1.2.0.1, not 1.2.0"},
        {"velmora 1.2.0rc1", "1.2.0", "the update's signature is for version 1.2.0rc1, not 1.2.0"},
        {"velmora-1.2.0rc1.tar.gz", "1.2.0", "the update's signature is for version 1.2.0rc1, not 1.2.0"},
        // Every version named must be the one offered.
        {"velmora 1.2.0 after 1.1.0", "1.2.0", "the update's signature is for version 1.1.0, not 1.2.0"},
        {"velmora update", "1.2.0", "the update's signature names no version; 1.2.0 was offered"},
        {"timestamp:1767225600\tfile:velmora-linux-x86_64.tar.gz", "1.2.0",
         "the update's signature names no version; 1.2.0 was offered"},
        {"", "1.2.0", "the update's signature names no version; 1.2.0 was offered"},
    };
    for (auto& c : cases) {
        auto r = up::check_signed_version(c.comment, c.version);
        // Success is turned into an empty string, so a single comparison covers both accepted and
        // refused rows.
        EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.comment;
    }
}

// A server (or whoever answers for it) offers an old signed archive as a newer
// version: the signature names the old one, so nothing is installed.
TEST(Updater, OldSignedArchiveOfferedAsNewerIsRefused) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    // The version in this name matters: with an empty comment, minisign writes the file's name
    // into the trusted comment, and 1.1.0 is read from there.
    auto old = w.pack("velmora-1.1.0-linux-x86_64", "#!/bin/sh\necho older\n");
    w.serve("/old.tar.gz", old);
    struct Case {
        std::string name;
        std::string signature;
        std::string want;
    } cases[] = {
        {"trusted comment", w.sign(old, "k1", false, "velmora 1.1.0"),
         "the update's signature is for version 1.1.0, not 1.2.0"},
        {"signed file name", w.sign(old, "k1", false, ""), "the update's signature is for version 1.1.0, not 1.2.0"},
        {"legacy signature", w.sign(old, "k1", true, "velmora 1.1.0"),
         "the update's signature is for version 1.1.0, not 1.2.0"},
        {"no version", w.sign(old, "k1", false, "velmora update"),
         "the update's signature names no version; 1.2.0 was offered"},
    };
    auto before = snapshot(w.dir() / "inst");
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        w.offer("1.2.0", w.base() + "/old.tar.gz", c.signature);
        up::Updater updater(w.config());
        auto found = updater.check();
        // The check passes because the offer claims 1.2.0; the claim is held against the signature
        // at install.
        ASSERT_TRUE(found && *found);
        auto r = updater.install("1.2.0", nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(snapshot(w.dir() / "inst"), before);
    }
    // The same archive offered as what it is is still an old one.
    w.offer("1.1.0", w.base() + "/old.tar.gz", w.sign(old, "k1", false, "velmora 1.1.0"));
    up::Updater updater(w.config());
    auto found = updater.check();
    ASSERT_TRUE(found);
    // 1.1.0 is below the configured 1.1.25, since 1 is less than 25 in the last part.
    EXPECT_FALSE(*found);
    EXPECT_FALSE(updater.install("1.1.0", nullptr));
    EXPECT_EQ(snapshot(w.dir() / "inst"), before);
}

// Checks that fail, each with a text naming what was wrong.
TEST(Updater, FailedChecksNameTheFault) {
    UpdaterWorld w;
    ASSERT_TRUE(w.ok());
    auto good = w.pack("good", "#!/bin/sh\n");
    struct Case {
        std::string name;
        // Spoils one thing, either the configuration passed in or the server's answer to the
        // check.
        std::function<void(up::Config&)> setup;
        std::string want;
    };
    std::vector<Case> cases = {
        {"no key", [](up::Config& c) { c.public_key.clear(); }, "updates are not configured"},
        {"no address", [](up::Config& c) { c.base_url.clear(); }, "updates are not configured"},
        {"malformed key", [](up::Config& c) { c.public_key = "AAAA"; }, "public key"},
        {"http endpoint", [&](up::Config& c) { c.base_url = "http://localhost:1"; }, "not https"},
        {"other CA", [&](up::Config& c) { c.ca_file = (w.dir() / "other-ca" / "ca.pem").string(); }, "update check failed"},
        {"status 500", [&](up::Config&) { w.route(w.check_path(), {{"status", 500}, {"body", "oops"}}); }, "status 500"},
        {"invalid JSON", [&](up::Config&) { w.route(w.check_path(), {{"status", 200}, {"body", "{not json"}}); }, "not a JSON object"},
        {"missing signature",
         [&](up::Config&) {
             w.route(w.check_path(), {{"status", 200}, {"body", Json{{"version", "1.2.0"}, {"url", w.base() + "/a"}}.dump()}});
         },
         "has no signature"},
        {"version that is not one",
         [&](up::Config&) {
             w.route(w.check_path(), {{"status", 200},
                                      {"body", Json{{"version", "next"}, {"url", "u"}, {"signature", "AAAA"}}.dump()}});
         },
         "is not a version"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores a proper offer in each round, so a broken answer from the case before does not
        // carry over. The setup must come after this, as it may replace the same route, and before
        // the updater receives the configuration.
        w.offer("1.2.0", w.base() + "/a.tar.gz", w.sign(good));
        auto config = w.config();
        c.setup(config);
        up::Updater updater(config);
        auto r = updater.check();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
        // A failed check leaves no update behind for install to use.
        EXPECT_FALSE(updater.install("1.2.0", nullptr));
    }
}

TEST(Updater, SwapExchangesAndUnpackLeavesNothing) {
    auto dir = copilot_test::fresh_dir("updater-swap");
    write_file(dir / "app" / "velmora", "old");
    write_file(dir / "stage" / "velmora", "new");
    // The two folders trade places, so the old program ends up under the stage path instead of
    // being deleted by the swap.
    ASSERT_TRUE(up::swap_in(dir / "app", dir / "stage"));
    EXPECT_EQ(read_file(dir / "app" / "velmora"), "new");
    EXPECT_EQ(read_file(dir / "stage" / "velmora"), "old");
    // An archive without the program is refused and its folder removed.
    write_file(dir / "src" / "resources" / "x", "x");
    ASSERT_EQ(sh("tar -czf '" + (dir / "noprog.tar.gz").string() + "' -C '" + (dir / "src").string() + "' ."), 0);
    up::Config limits;
    auto r = up::unpack(dir / "noprog.tar.gz", dir / "out", limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no program velmora"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "out"));
    // A size bound.
    write_file(dir / "src" / "velmora", std::string(4096, 'v'));
    ASSERT_EQ(sh("tar -czf '" + (dir / "big.tar.gz").string() + "' -C '" + (dir / "src").string() + "' ."), 0);
    // The file has 4096 equal bytes and compresses to far less than 1024, so the bound can only be
    // exceeded by counting unpacked bytes.
    limits.max_unpacked_bytes = 1024;
    r = up::unpack(dir / "big.tar.gz", dir / "out", limits);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("more than 1024 bytes"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "out"));
    fs::remove_all(dir);
}

}  // namespace

}  // namespace updater_test
