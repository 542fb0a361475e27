// The game search on temporary folder trees: where it looks, which candidate
// wins, what the player is asked and what a front end is told. The player's
// answers and the console are test doubles; fixtures come from the XBE and
// disc-image writers.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "host/game_location.h"
#include "host/game_search.h"
#include "host/log.h"
#include "host/tests/temp_folder.h"
#include "kernel/xdvdfs.h"
#include "tests/sample/xbe_writer.h"
#include "tests/sample/xdvdfs_writer.h"
#include "title/title_descriptor.h"

namespace {

namespace fs = std::filesystem;

// Executable folder of every case: six folders deep, so that the assets search
// (the executable's folder and five parents) never leaves the temporary tree.
const std::string kExe = "p1/p2/p3/p4/p5/exe";

// A small XBE whose bytes differ by label.
const std::vector<uint8_t>& Xbe(const std::string& label) {
  // Each label's file is built once and kept for the rest of the process, so repeated calls with
  // one label return identical bytes. The tests rely on this when they compare contents and SHA-1
  // digests. A std::map never moves its elements, so a returned reference stays valid while
  // further labels are added.
  static std::map<std::string, std::vector<uint8_t>> made;
  auto& bytes = made[label];
  if (bytes.empty()) {
    sample::XbeDescription description;
    description.entry = 0x11000;
    // Both the title id and the section contents come from the label. Cutting the hash to 32 bits
    // could give two labels the same id, but their files would still differ in the section text.
    description.titleId = uint32_t(std::hash<std::string>()(label));
    description.sections.push_back({".text", std::vector<uint8_t>(label.begin(), label.end()), 0x11000});
    sample::XbeFile file;
    std::string error;
    EXPECT_TRUE(sample::WriteXbe(description, file, error)) << error;
    bytes = file.bytes;
  }
  return bytes;
}

// A disc image holding the labelled default.xbe, or no default.xbe at all.
std::vector<uint8_t> Disc(const std::string& label) {
  sample::DiscNode root;
  root.directory = true;
  // A file besides default.xbe, which FindsAndChecksTheGame reads back through the kernel to see
  // that the accepted image is really usable.
  sample::DiscNode media{"media", true};
  media.children.push_back({"intro.bik", false, {1, 2, 3}});
  root.children.push_back(media);
  // An empty label leaves default.xbe out: the content "iso:" reaches this point as "" and yields
  // a valid image that holds only the media folder.
  if (!label.empty()) root.children.push_back({"default.xbe", false, Xbe(label)});
  sample::DiscFile file;
  std::string error;
  EXPECT_TRUE(sample::WriteDisc(root, file, error)) << error;
  return file.bytes;
}

// Fixture contents: "xbe:<label>", "iso:<label>", "iso:" (an image without
// default.xbe), "junk" (not an image), "dir" (an empty folder).
void Make(const fs::path& root, const std::string& path, const std::string& content) {
  // A relative path with forward slashes is enough here, because Windows paths accept both
  // separators.
  const fs::path target = root / fs::path(path);
  if (content == "dir") {
    fs::create_directories(target);
    return;
  }
  // An output stream creates the file but not its folders, so the parents must exist first.
  fs::create_directories(target.parent_path());
  std::vector<uint8_t> bytes;
  // rfind with position 0 can match only at the start, which makes it a prefix test: "xbe:known"
  // passes and substr(4) leaves the label "known". Content with neither prefix is written
  // literally, so "junk" becomes a file of four bytes.
  if (content.rfind("xbe:", 0) == 0) bytes = Xbe(content.substr(4));
  else if (content.rfind("iso:", 0) == 0) bytes = Disc(content.substr(4));
  else bytes.assign(content.begin(), content.end());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before a search opens it.
  std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Widens one char at a time, which is right only for ASCII; the names in the case tables keep to
// that.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// A disc image the kernel holds before the search, to see whether the search
// replaced or cleared it.
void InstallStaleDisc() {
  // Opened from memory rather than from a file, so its Path() is empty. The tests tell it by that
  // from an image the search installed, and it keeps no file of a temporary tree open.
  auto image = std::make_unique<kernel::DiscImage>();
  std::string error;
  // A failed ASSERT leaves only this function, not the calling test; the kernel then keeps
  // whatever image it held before.
  ASSERT_TRUE(image->Open(std::make_unique<kernel::MemoryDiscSource>(Disc("stale")), error)) << error;
  kernel::SetDiscImage(std::move(image));
}

// What one search did: its result, plus the texts it passed to the three callbacks in the order
// they came. An empty list means that the callback was not called.
struct Outcome {
  bool found = false;
  GameLocation location;
  std::vector<std::wstring> questions, notices, lines;
};

// Runs one search below the given root with recording callbacks in place of the player and the
// console. The answer is returned to each question about another release; prepare selects the mode
// in which the result goes to the console.
Outcome Search(const fs::path& root, const std::string& game, bool prepare, bool answer) {
  Outcome out;
  GameSearch search;
  // An empty name must stay empty to mean that --game was not given. Joined to the root it would
  // become the root's own path and count as a chosen folder.
  search.game = game.empty() ? std::wstring() : (root / fs::path(game)).wstring();
  search.executable_folder = root / fs::path(kExe);
  search.prepare = prepare;
  // Only the label "known" matches this digest, so a default.xbe made from a different label is
  // another release unless the title's own list names it.
  search.known_sha1 = ComputeSha1Hex(Xbe("known"));
  // The callbacks hold references to locals of this function, which is sound because SearchGame is
  // called before they go out of scope.
  search.ask_other_release = [&](const std::wstring& text) {
    out.questions.push_back(text);
    return answer;
  };
  search.tell_missing_game = [&](const std::wstring& text) { out.notices.push_back(text); };
  search.write_console_line = [&](const std::wstring& line) { out.lines.push_back(line); };
  out.found = SearchGame(search, out.location);
  return out;
}

// The name is the last part of the candidate's path: "a.iso" for an image, "assets" for a
// default.xbe lying directly in that folder.
std::wstring Question(const std::string& name) {
  return Wide(name) + L" is a different release of the game than this build was made from, and will most likely "
                      L"crash.\n\nStart it anyway?";
}

// Each row builds its own tree, puts a stale image into the kernel and runs one search in the
// normal mode. A row expects a question when the only candidates are other releases, and the
// missing-game notice when no default.xbe turned up at all; no row expects both.
TEST(GameSearch, FindsAndChecksTheGame) {
  const std::string assets = kExe + "/assets";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Joined to the tree's root by Search, so a row can also name a file that was never created.
    std::string game;  // --game, relative to the tree; empty when not given
    bool answer;       // the player's answer to the question
    bool found;
    std::string folder;                // the game folder, relative to the tree
    std::string xbe;                   // label of the accepted default.xbe
    std::string disc;                  // the kernel's disc image afterwards; empty: none
    // Lists the subjects only; Question turns each into the full text. At most one is expected per
    // row, even where several other releases lie side by side.
    std::vector<std::string> asked;    // subjects of the questions
    bool told_missing;
  } cases[] = {
      {"default.xbe in the assets folder beside the executable", {{assets + "/default.xbe", "xbe:known"}}, "",
       false, true, assets, "known", "", {}, false},
      {"disc image in the assets folder", {{assets + "/game.iso", "iso:known"}}, "", false, true, assets, "known",
       assets + "/game.iso", {}, false},
      {"assets two folders above", {{"p1/p2/p3/p4/assets/default.xbe", "xbe:known"}}, "", false, true,
       "p1/p2/p3/p4/assets", "known", "", {}, false},
      {"assets five folders above", {{"p1/assets/a.iso", "iso:known"}}, "", false, true, "p1/assets", "known",
       "p1/assets/a.iso", {}, false},
      {"assets six folders above is not looked at", {{"assets/default.xbe", "xbe:known"}}, "", false, false, "", "",
       "", {}, true},
      {"the nearest assets folder wins", {{assets + "/default.xbe", "xbe:other1"}, {"p1/assets/default.xbe", "xbe:known"}},
       "", false, false, "", "", "", {"assets"}, false},
      {"--game names a folder", {{"games/mine/default.xbe", "xbe:known"}, {assets + "/default.xbe", "xbe:other1"}},
       "games/mine", false, true, "games/mine", "known", "", {}, false},
      {"--game names an image: its folder's default.xbe first",
       {{"games/x/default.xbe", "xbe:known"}, {"games/x/a.iso", "iso:other1"}}, "games/x/a.iso", false, true,
       "games/x", "known", "", {}, false},
      {"--game names an image: then the image itself",
       {{"games/x/default.xbe", "xbe:other1"}, {"games/x/a.iso", "iso:known"}}, "games/x/a.iso", false, true,
       "games/x", "known", "games/x/a.iso", {}, false},
      {"--game names an image: other images beside it are not tried",
       {{"games/x/a.iso", "iso:other1"}, {"games/x/b.iso", "iso:known"}}, "games/x/a.iso", false, false, "", "", "",
       {"a.iso"}, false},
      {"--game names any file: tried as an image whatever its extension", {{"games/x/game.img", "iso:known"}},
       "games/x/game.img", false, true, "games/x", "known", "games/x/game.img", {}, false},
      {"--game names a missing file: its folder's default.xbe is still tried",
       {{"games/y/default.xbe", "xbe:known"}}, "games/y/missing.iso", false, true, "games/y", "known", "", {},
       false},
      {"--game names a missing file: no images are tried",
       {{"games/y/default.xbe", "xbe:other1"}, {"games/y/z.iso", "iso:known"}}, "games/y/missing.iso", false, false,
       "", "", "", {"y"}, false},
      {".ISO in capitals is an image", {{assets + "/GAME.ISO", "iso:known"}}, "", false, true, assets, "known",
       assets + "/GAME.ISO", {}, false},
      {"names that only contain .iso, and folders named .iso, are not",
       {{assets + "/game.iso.bak", "iso:known"}, {assets + "/disc.iso/default.xbe", "xbe:known"}}, "", false, false,
       "", "", "", {}, true},
      {"the known image wins among other releases, whatever the order",
       {{assets + "/a.iso", "iso:other1"}, {assets + "/m.iso", "iso:known"}, {assets + "/z.iso", "iso:other2"}}, "",
       false, true, assets, "known", assets + "/m.iso", {}, false},
      {"damaged images and images without default.xbe are passed over",
       {{assets + "/a.iso", "junk"}, {assets + "/b.iso", "iso:"}, {assets + "/c.iso", "iso:known"}}, "", false, true,
       assets, "known", assets + "/c.iso", {}, false},
      {"another release: Yes starts the first tried, the folder's own default.xbe before images",
       {{assets + "/default.xbe", "xbe:other1"}, {assets + "/a.iso", "iso:other2"}}, "", true, true, assets,
       "other1", "", {"assets"}, false},
      {"another release: Yes starts the first image in path order",
       {{assets + "/b.iso", "iso:other2"}, {assets + "/a.iso", "iso:other1"}}, "", true, true, assets, "other1",
       assets + "/a.iso", {"a.iso"}, false},
      {"another release: No starts nothing", {{assets + "/a.iso", "iso:other1"}}, "", false, false, "", "", "",
       {"a.iso"}, false},
      {"nothing found", {{assets + "/readme.txt", "junk"}}, "", false, false, "", "", "", {}, true},
      {"not the game: --game names a folder without it", {{"games/empty", "dir"}}, "games/empty", false, false, "", "",
       "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tree("game-search");
    for (const auto& [path, content] : c.files) Make(tree.path(), path, content);
    // Installed anew for each row, since an accepted game replaces or clears it. Without it, a
    // search that wrongly left the kernel alone could not be told from one that cleared the image.
    InstallStaleDisc();
    const Outcome out = Search(tree.path(), c.game, false, c.answer);

    EXPECT_EQ(out.found, c.found);
    std::vector<std::wstring> questions;
    for (const std::string& subject : c.asked) questions.push_back(Question(subject));
    // Comparing whole lists checks the number of questions as well as their wording, so a second
    // question would fail the row too.
    EXPECT_EQ(out.questions, questions);
    EXPECT_EQ(out.notices, c.told_missing ? std::vector<std::wstring>{CurrentTitle.missing_game_text}
                                          : std::vector<std::wstring>{});
    // Console lines belong to the prepare mode alone.
    EXPECT_TRUE(out.lines.empty());
    if (!c.found) {
      // Nothing was accepted: the kernel keeps what it had.
      ASSERT_NE(kernel::GetDiscImage(), nullptr);
      // An empty path means that the stale image is still in place. It may stay there when the row
      // ends, because it has no file in the tree that is about to be deleted.
      EXPECT_TRUE(kernel::GetDiscImage()->Path().empty());
      continue;
    }
    // Compared as paths, so that a difference between "/" and "\" does not count.
    EXPECT_EQ(fs::path(out.location.folder), tree.path() / fs::path(c.folder));
    // Compares the bytes inside EXPECT_TRUE, so a failure prints the expected label instead of two
    // whole files.
    EXPECT_TRUE(out.location.xbe_bytes == Xbe(c.xbe)) << "expected default.xbe " << c.xbe;
    if (c.disc.empty()) {
      EXPECT_EQ(kernel::GetDiscImage(), nullptr);  // an accepted folder clears the old image
    } else {
      ASSERT_NE(kernel::GetDiscImage(), nullptr);
      EXPECT_EQ(fs::path(kernel::GetDiscImage()->Path()), tree.path() / fs::path(c.disc));
      std::vector<uint8_t> media;
      EXPECT_TRUE(kernel::GetDiscImage()->ReadFile("media\\intro.bik", media));
    }
    kernel::SetDiscImage(nullptr);  // closes the image's file before its folder goes
  }
}

// A front end reads the result, so a known release writes nothing and a failed search writes
// exactly one line. Of a.iso and b.iso the line names a.iso, first in path order though created
// second. The row "games/Mine/" ends in a separator, which leaves the path's filename empty, yet
// the line must still say "Mine".
TEST(GameSearch, PrepareModeWritesOneLineAndAsksNothing) {
  const std::string assets = kExe + "/assets";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string game;
    bool found;
    std::wstring line;  // empty: none
  } cases[] = {
      {"known release", {{assets + "/game.iso", "iso:known"}}, "", true, L""},
      {"another release", {{assets + "/b.iso", "iso:other2"}, {assets + "/a.iso", "iso:other1"}}, "", false,
       L"wrong-input game a.iso is a different release of the game than this port was made from."},
      {"another release in a --game folder", {{"games/Mine/default.xbe", "xbe:other1"}}, "games/Mine/", false,
       L"wrong-input game Mine is a different release of the game than this port was made from."},
      {"not the game", {{"games/empty/notes.txt", "junk"}}, "games/empty", false,
       L"wrong-input game This is not the game: no default.xbe was found in it. Pick the game's disc image (.iso) "
       L"or its extracted folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tree("game-search");
    for (const auto& [path, content] : c.files) Make(tree.path(), path, content);
    // The player's answer is set to Yes, so a search that used it would accept the other release
    // and fail the row.
    const Outcome out = Search(tree.path(), c.game, true, true);
    EXPECT_EQ(out.found, c.found);
    EXPECT_TRUE(out.questions.empty());
    EXPECT_TRUE(out.notices.empty());
    EXPECT_EQ(out.lines, c.line.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.line});
    kernel::SetDiscImage(nullptr);  // closes the image's file before its folder goes
  }
}

// The file on disk is "other1" in each row, which the search's own digest does not match. Only an
// entry in the title's list with both the exact name and the right digest can get it accepted.
TEST(GameSearch, TitleKnownReleasesCountForDefaultXbeOnly) {
  const std::string assets = kExe + "/assets";
  const std::string other_hex = ComputeSha1Hex(Xbe("other1"));
  struct Case {
    const char* file;
    std::string sha1;
    bool accepted;
  } cases[] = {
      {"default.xbe", other_hex, true},
      {"DEFAULT.XBE", other_hex, false},  // the file name compares exactly
      {"attract.xbe", other_hex, false},
      {"default.xbe", ComputeSha1Hex(Xbe("other2")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.sha1);
    TempFolder tree("game-search");
    Make(tree.path(), assets + "/default.xbe", "xbe:other1");
    // c_str() points into the case table, which outlives the search.
    CurrentTitle.known_releases = {{c.file, c.sha1.c_str()}};
    const Outcome out = Search(tree.path(), "", false, false);
    // CurrentTitle is global: an entry left behind would make "other1" an accepted release for
    // tests that run later in the same process.
    CurrentTitle.known_releases.clear();
    EXPECT_EQ(out.found, c.accepted);
    // A refused entry still leaves a default.xbe of another release, so the search asks about it
    // instead of reporting a missing game.
    EXPECT_EQ(out.questions.size(), c.accepted ? 0u : 1u);
  }
}

TEST(GameSearch, LogsEachCheckedCandidate) {
  TempFolder logs("game-search-log");
  OpenLog(logs.path().string(), "varnix", false);
  TempFolder tree("game-search");
  // The expected lines are built as text, where separators do matter, so the path is brought to
  // backslashes first.
  const fs::path assets = (tree.path() / fs::path(kExe) / "assets").make_preferred();
  Make(tree.path(), kExe + "/assets/default.xbe", "xbe:other1");
  Make(tree.path(), kExe + "/assets/a.iso", "iso:known");
  // The answer is No, so success also shows that the search went past the other release to a.iso
  // without depending on the player.
  EXPECT_TRUE(Search(tree.path(), "", false, false).found);
  // Closes a.iso, which could otherwise not be deleted with the tree.
  kernel::SetDiscImage(nullptr);
  // The lines must have reached the file before it is read below.
  FlushLog();

  // Binary mode keeps the "\r\n" line ends that the expected texts contain.
  std::ifstream in(logs.path() / "varnix.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  const std::string other = "] Game: default.xbe in " + assets.string() + ", sha1 " + ComputeSha1Hex(Xbe("other1")) +
                            ", another release\r\n";
  // Here the line ends right after the digest: a known release gets no remark.
  const std::string known =
      "] Game: default.xbe in " + (assets / "a.iso").string() + ", sha1 " + ComputeSha1Hex(Xbe("known")) + "\r\n";
  EXPECT_NE(log.find(other), std::string::npos) << log;
  EXPECT_NE(log.find(known), std::string::npos) << log;
  // The order in the log is the order of trial: the folder's own default.xbe before the images in
  // it.
  EXPECT_LT(log.find(other), log.find(known));
}

// Published SHA-1 test values for an empty input, a short one and a long one. The million bytes
// fill exactly 15625 blocks of 64, so the padding needs a block of its own. The digests also
// contain bytes below 16, such as the final 09 of the first, which must keep their leading zero to
// give forty digits.
TEST(ComputeSha1Hex, FortyLowerCaseDigits) {
  const std::string million_a(1000000, 'a');
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeSha1Hex(std::vector<uint8_t>(c.input.begin(), c.input.end())), c.hex);
}

}  // namespace
