/*
 * Tests the maps parser and the build-ID reader at three levels. Hand-written maps text checks
 * which lines are kept, ELF images assembled byte by byte cover both word sizes and both byte
 * orders, and real binaries are compared with what readelf prints. The images come from Note,
 * which encodes one note, and MakeElf, which places the notes and section headers around an
 * ElfLayout; tests then vary a layout or damage the finished bytes. The tests on real files depend
 * on the tools installed, and some of their cases are skipped when a build fails.
 */
#include "runtime/mappings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace orvane::runtime {
namespace {

// Each refused line breaks one rule, such as a bad start, a bad end, short permissions or a
// missing dash, so a rule that stops working shows up as an extra mapping.
TEST(ParseMappings, KeepsExecutableFileMappingsOnly) {
  const std::string text =
      "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n"
      "00651000-00652000 r--p 00051000 08:02 173521      /usr/bin/dbus-daemon\n"
      "7f0000000000-7f0000001000 r-xp 00001000 08:02 99 /tmp/plugin (deleted)\n"
      "7f0000002000-7f0000003000 rwxp 00000000 00:00 0\n"           // anonymous
      "7f0000004000-7f0000005000 r-xp 00000000 00:00 0   [vdso]\n"  // named, kept
      "7f0000006000-7f0000007000 r-xp 00000000 00:00 0   /path with spaces/lib.so\n"
      "zz000000-7f0000009000 r-xp 00000000 08:02 1 /bad/start\n"
      "7f000000a000-zz r-xp 00000000 08:02 1 /bad/end\n"
      "7f000000b000-7f000000c000 r-xp 0000zz00 08:02 1 /bad/offset\n"
      "7f000000d000-7f000000e000 r-x 00000000 08:02 1 /short/perms\n"
      "7f000000f000-7f0000010000 --xp 00000000 08:02 1 /third/is/x\n"
      "7f0000011000 r-xp 00000000 08:02 1 /no/dash\n"
      "\n"
      "garbage\n"
      "7f0000012000-7f0000013000 r-xp 00002000 08:02 5 /no/newline/at/end";
  struct Want {
    uint64_t start, end, offset;
    std::string file;
  };
  const std::vector<Want> want = {
      {0x400000, 0x452000, 0, "/usr/bin/dbus-daemon"},
      {0x7f0000000000, 0x7f0000001000, 0x1000, "/tmp/plugin"},
      {0x7f0000004000, 0x7f0000005000, 0, "[vdso]"},
      {0x7f0000006000, 0x7f0000007000, 0, "/path with spaces/lib.so"},
      {0x7f000000f000, 0x7f0000010000, 0, "/third/is/x"},
      {0x7f0000012000, 0x7f0000013000, 0x2000, "/no/newline/at/end"},
  };
  // The variant without build IDs is used so that the made-up paths are never opened.
  std::vector<Mapping> got = ParseMappingsNoBuildID(text);
  // The loop indexes got by the positions of want, so a size mismatch has to stop the test here.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Start, want[i].start) << i;
    EXPECT_EQ(got[i].End, want[i].end) << i;
    EXPECT_EQ(got[i].Offset, want[i].offset) << i;
    EXPECT_EQ(got[i].File, want[i].file) << i;
    EXPECT_FALSE(got[i].Fake) << i;
  }
}

// The three texts are empty, not executable, and executable but anonymous. The full ParseMappings
// is safe to call on them without touching files, since the build-ID lookup skips a fake mapping.
TEST(ParseMappings, OneFakeMappingWhenNothingQualifies) {
  for (std::string_view text : {std::string_view(""), std::string_view("00400000-00452000 r--p 0 08:02 1 /a\n"),
                                std::string_view("7f0000002000-7f0000003000 r-xp 00000000 00:00 0\n")}) {
    std::vector<Mapping> got = ParseMappings(text);
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_TRUE(got[0].Fake);
    EXPECT_EQ(got[0].Start, 0u);
    EXPECT_EQ(got[0].End, 0u);
    EXPECT_EQ(got[0].File, "");
    EXPECT_EQ(got[0].BuildID, "");
  }
}

// ---- ELF files made by hand: every class and byte order -------------------------------------

struct ElfLayout {
  bool is64 = true;
  bool big_endian = false;
  std::vector<std::string> notes;  // encoded notes of the one note section
  uint32_t section_type = 7;
  // Only the size stated in the ELF header changes; the table itself keeps its proper spacing.
  int entry_size_delta = 0;  // a wrong section-header entry size when not 0
};

// The stored sizes are those before padding, while name and descriptor are each filled up to a
// multiple of 4. A "GNU\0" note with a 2-byte descriptor takes 12 + 4 + 2 = 18 bytes, padded to
// 20.
std::string Note(std::string_view name, uint32_t type, std::string_view desc, bool big_endian) {
  std::string out;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * (big_endian ? 3 - i : i)));
  };
  put32(static_cast<uint32_t>(name.size()));
  put32(static_cast<uint32_t>(desc.size()));
  put32(type);
  out += name;
  out.resize((out.size() + 3) & ~size_t{3}, '\0');
  out += desc;
  out.resize((out.size() + 3) & ~size_t{3}, '\0');
  return out;
}

std::string MakeElf(const ElfLayout& layout) {
  std::string notes;
  for (const std::string& n : layout.notes) notes += n;
  // The notes start at byte 64 even for 32-bit files, whose header is shorter, because the reader
  // asks for 64 bytes in both cases. The section headers follow at a multiple of 8: 20 bytes of
  // notes put them at 64 + 24 = 88.
  const size_t notes_at = 64, shoff = notes_at + ((notes.size() + 7) & ~size_t{7});
  const size_t entsize = layout.is64 ? 64 : 40;
  // Zero filling supplies the null section and every header field that isn't set below.
  std::string f(shoff + 2 * entsize, '\0');
  auto put = [&](size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) f[at + i] = static_cast<char>(v >> (8 * (layout.big_endian ? width - 1 - i : i)));
  };
  f[0] = 0x7f, f[1] = 'E', f[2] = 'L', f[3] = 'F';
  f[4] = layout.is64 ? 2 : 1;
  f[5] = layout.big_endian ? 2 : 1;
  f[6] = 1;
  if (layout.is64) {
    put(40, shoff, 8), put(58, entsize + layout.entry_size_delta, 2), put(60, 2, 2);
  } else {
    put(32, shoff, 4), put(46, entsize + layout.entry_size_delta, 2), put(48, 2, 2);
  }
  f.replace(notes_at, notes.size(), notes);
  const size_t sh = shoff + entsize;  // section 0 stays the null section
  put(sh + 4, layout.section_type, 4);
  if (layout.is64) {
    put(sh + 24, notes_at, 8), put(sh + 32, notes.size(), 8);
  } else {
    put(sh + 16, notes_at, 4), put(sh + 20, notes.size(), 4);
  }
  return f;
}

TEST(BuildIDFromBytes, EveryClassAndByteOrder) {
  const std::string id("\x01\x23\x45\x67\x89\xab\xcd\xef\xfe\xdc", 10);
  for (bool is64 : {false, true}) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (big ? " big" : " little"));
      ElfLayout layout;
      layout.is64 = is64;
      layout.big_endian = big;
      // Only the third note qualifies. The first has the wrong type, the second a name size of 3
      // that also makes the walk step over padding, and the fourth shows that the first match
      // wins.
      layout.notes = {Note(std::string("GNU\0", 4), 1, "abcd", big),  // ABI tag first: not taken
                      Note("XYZ", 3, "zz", big),                      // name size 3
                      Note(std::string("GNU\0", 4), 3, id, big), Note(std::string("GNU\0", 4), 3, "late", big)};
      EXPECT_EQ(BuildIDFromBytes(MakeElf(layout)), "0123456789abcdeffedc");

      ElfLayout no_note = layout;
      no_note.notes = {Note(std::string("GNU\0", 4), 1, "abcd", big)};
      EXPECT_EQ(BuildIDFromBytes(MakeElf(no_note)), "");
      ElfLayout not_a_note_section = layout;
      // The notes are still in place, so an empty result shows that the section type is checked.
      not_a_note_section.section_type = 1;
      EXPECT_EQ(BuildIDFromBytes(MakeElf(not_a_note_section)), "");
      ElfLayout bad_entry_size = layout;
      bad_entry_size.entry_size_delta = 8;
      EXPECT_EQ(BuildIDFromBytes(MakeElf(bad_entry_size)), "");

      ElfLayout longest = layout;
      // 256 bytes is exactly kMaxBuildIDBytes and gives 512 hex digits; one byte more, below,
      // gives no ID.
      longest.notes = {Note(std::string("GNU\0", 4), 3, std::string(256, '\xff'), big)};
      EXPECT_EQ(BuildIDFromBytes(MakeElf(longest)), std::string(512, 'f'));
      ElfLayout too_long = layout;
      too_long.notes = {Note(std::string("GNU\0", 4), 3, std::string(257, '\xff'), big)};
      EXPECT_EQ(BuildIDFromBytes(MakeElf(too_long)), "");
    }
  }
}

TEST(BuildIDFromBytes, MalformedInputGivesNothing) {
  ElfLayout layout;
  layout.notes = {Note(std::string("GNU\0", 4), 3, "\x12\x34", false)};
  const std::string good = MakeElf(layout);
  // The undamaged file must work first, or the empty results below would prove nothing.
  ASSERT_EQ(BuildIDFromBytes(good), "1234");
  std::string bad_magic = good, bad_class = good, bad_order = good, far_headers = good, far_notes = good;
  bad_magic[1] = 'X';
  bad_class[4] = 3;
  bad_order[5] = 0;
  // This is the low byte of the little-endian offset, which goes from 88 to 255, past the end of
  // the 216-byte file.
  far_headers[40] = '\xff';              // section headers beyond the end
  far_notes[64 + 64 + 24 + 4] = '\x7f';  // the note section's offset beyond the end
  // Cut to 63 bytes, the file is one short of the header read; without its last byte, the section
  // header table is incomplete.
  for (const std::string& b : {bad_magic, bad_class, bad_order, far_headers, far_notes, good.substr(0, 63),
                               good.substr(0, good.size() - 1), std::string()}) {
    EXPECT_EQ(BuildIDFromBytes(b), "");
  }
  // A note whose sizes run past its section ends the walk without reading beyond it.
  std::string truncated = Note(std::string("GNU\0", 4), 3, "\x12\x34\x56\x78", false);
  // The note shrinks from 20 to 16 bytes, so its header still promises 4 descriptor bytes when
  // none are left.
  truncated.resize(truncated.size() - 4);
  layout.notes = {truncated};
  EXPECT_EQ(BuildIDFromBytes(MakeElf(layout)), "");
}

// ---- Real files, against readelf -----------------------------------------------------------

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A command that can't be started looks the same as one that prints nothing.
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string ReadelfBuildID(const std::string& path) {
  std::string out = Run("readelf -n '" + path + "' 2>/dev/null");
  size_t at = out.find("Build ID: ");
  if (at == std::string::npos) return "";
  // 10 is the length of "Build ID: ", so at now points to the first hex digit.
  at += 10;
  return out.substr(at, out.find('\n', at) - at);
}

// Gives each test a scratch directory holding a tiny C source and removes it afterwards. The
// process ID in the name keeps test processes running at the same time apart.
class RealElfFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvane-buildid-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The source defines _start itself so that it links with -nostdlib. The temporary stream is
    // closed at the end of the statement, so the file is complete before a compiler reads it.
    std::ofstream(dir_ / "t.c") << "int f(void) { return 1; }\nvoid _start(void) { f(); }\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Builds with the command and gives the output path, or "" when the tool chain can't.
  std::string Build(const std::string& name, const std::string& command) {
    std::string out = (dir_ / name).string();
    // The command runs inside dir_, which lets it name t.c without a path.
    std::string cmd = "cd '" + dir_.string() + "' && " + command + " -o '" + out + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? out : "";
  }
  std::filesystem::path dir_;
};

TEST_F(RealElfFiles, AgreeWithReadelf) {
  if (std::system("readelf --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "readelf not installed";
  std::vector<std::string> files = {std::filesystem::read_symlink("/proc/self/exe").string()};
  files.push_back(Build("sha1", "gcc -nostdlib -static -Wl,--build-id=sha1 t.c"));
  files.push_back(Build("md5", "gcc -nostdlib -static -Wl,--build-id=md5 t.c"));
  // 32-bit: the C library for -m32 may be missing, so compile only and link with ld.
  files.push_back(Build("t32.o", "gcc -m32 -c t.c") == "" ? ""
                                                          : Build("i386", "ld -m elf_i386 --build-id -e _start t32.o"));
  for (const std::string& f : files) {
    if (f.empty()) continue;
    SCOPED_TRACE(f);
    std::string want = ReadelfBuildID(f);
    // Without this check, two empty strings would count as agreement.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(ReadBuildID(f), want);
  }
  std::string none = Build("none", "gcc -nostdlib -static -Wl,--build-id=none t.c");
  // Unlike the builds above, this one must succeed, because the check for a binary without a build
  // ID depends on it.
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(ReadelfBuildID(none), "");
  EXPECT_EQ(ReadBuildID(none), "");
  // The C source is only 53 bytes long, so the 64-byte header read already fails.
  EXPECT_EQ(ReadBuildID((dir_ / "t.c").string()), "");
  EXPECT_EQ(ReadBuildID((dir_ / "missing").string()), "");
  EXPECT_EQ(ReadBuildID(dir_.string()), "");  // a directory
}

TEST(ReadMappings, FindsThisExecutableWithItsBuildID) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<Mapping> maps = ReadMappings();
  // The address of a function under test serves as a probe: the mapping that contains it must be
  // the one its code was loaded from.
  auto here = reinterpret_cast<uint64_t>(reinterpret_cast<void*>(&ReadMappings));
  const Mapping* holder = nullptr;
  for (const Mapping& m : maps) {
    EXPECT_FALSE(m.Fake);
    // End is exclusive, so an address equal to it belongs to no part of this mapping.
    if (m.Start <= here && here < m.End) holder = &m;
  }
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->File, self);
  EXPECT_EQ(holder->BuildID, ReadBuildID(self));
  EXPECT_FALSE(holder->BuildID.empty());
}

}  // namespace
}  // namespace orvane::runtime
