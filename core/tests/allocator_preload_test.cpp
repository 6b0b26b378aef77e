// tarno with another allocator preloaded (LD_PRELOAD): Debian's jemalloc and tcmalloc, which
// scripts/setup.sh installs. The allocation layer must keep every block the C library's own, asked
// about there, and counted: the run starts, writes the bytes it writes without a preload, and its
// count sees what it sees without one. Built only where the layer is linked (not the sanitizer
// builds, whose runtimes must come first in the process).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/alloc/libc_allocator.h"
#include "platform/memory_cap.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// The C library's own functions, found in its own symbol table, are those it gives when asked by
// handle (a lookup in libc.so.6 alone, which no preload can win).
TEST(LibcAllocator, TheLayerFindsTheCLibrarysOwnFunctions) {
  void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  for (const char* name : {"__libc_malloc", "__libc_free", "__libc_calloc", "__libc_realloc", "__libc_memalign",
                           "__libc_valloc", "__libc_pvalloc", "malloc_usable_size", "malloc_trim", "mallopt"}) {
    SCOPED_TRACE(name);
    void* own = platform::memcap::alloc::libc_function(name);
    EXPECT_NE(own, nullptr);
    EXPECT_EQ(own, ::dlsym(libc, name));
  }
  EXPECT_EQ(platform::memcap::alloc::libc_function("__libc_no_such_function"), nullptr);
  ::dlclose(libc);
}

// Each way of taking memory counts the block while it lives. Run here, and under each preload
// below (a preload defines its own operator new, malloc_usable_size and __libc_malloc).
TEST(LibcAllocator, EveryFormOfAllocationIsCounted) {
  ASSERT_TRUE(platform::memcap::counting());
  constexpr size_t kSize = size_t(8) << 20;
  struct form {
    const char* name;
    std::function<void*()> take;
    std::function<void(void*)> give;
  } forms[] = {
      {"malloc", [] { return std::malloc(kSize); }, [](void* p) { std::free(p); }},
      {"calloc", [] { return std::calloc(kSize, 1); }, [](void* p) { std::free(p); }},
      {"realloc", [] { return std::realloc(std::malloc(16), kSize); }, [](void* p) { std::free(p); }},
      {"aligned_alloc", [] { return std::aligned_alloc(4096, kSize); }, [](void* p) { std::free(p); }},
      {"memalign", [] { return memalign(64, kSize); }, [](void* p) { std::free(p); }},
      {"new[]", [] { return static_cast<void*>(new char[kSize]); }, [](void* p) { delete[] static_cast<char*>(p); }},
      {"new", [] { return ::operator new(kSize); }, [](void* p) { ::operator delete(p, kSize); }},
      {"new nothrow", [] { return ::operator new(kSize, std::nothrow); }, [](void* p) { ::operator delete(p); }},
      {"aligned new", [] { return ::operator new(kSize, std::align_val_t(256)); },
       [](void* p) { ::operator delete(p, std::align_val_t(256)); }},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    const uint64_t before = platform::memcap::counted();
    void* p = f.take();
    ASSERT_NE(p, nullptr);
    const uint64_t during = platform::memcap::counted();
    f.give(p);
    EXPECT_GE(during, before + kSize);
    EXPECT_LT(platform::memcap::counted(), before + (uint64_t(1) << 20));
  }
}

struct preload {
  const char* name;
  const char* library;
};
const preload kPreloads[] = {
    {"jemalloc", "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"},
    {"tcmalloc", "/usr/lib/x86_64-linux-gnu/libtcmalloc_minimal.so.4"},
};

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// `program` with `args`, the library preloaded (none: ""), and LOCALAPPDATA in `app`.
int run(const std::string& library, const std::string& program, const std::string& args, const std::string& app,
        std::string* err = nullptr) {
  std::string cmd = "LOCALAPPDATA=" + quoted(app);
  if (!library.empty()) cmd += " LD_PRELOAD=" + quoted(library);
  return tarno_test::run_command(cmd + " " + quoted(program) + " " + args, nullptr, err);
}

// -help exits 0, a folder of a PNG, an animation and a JPEG comes out byte for byte as without the
// preload (the default mode and -lossless), and every form of allocation is counted under it.
void check_preload(const preload& p) {
  const std::string tarno = tarno_test::binary_dir() + "/bin/tarno";
  tarno_test::temp_dir td;
  const std::string app = td.file("app");

  EXPECT_EQ(run(p.library, tarno, "-help", app), 0) << "-help";
  // The count, in this test program under the preload.
  std::string report;
  EXPECT_EQ(run(p.library, fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LibcAllocator.*", app, &report),
            0)
      << report;

  const std::string sources = td.file("sources");
  fs::create_directory(sources);
  for (const char* f : {"png/pil_hopper.png", "apng/maneki-neko.png", "jpeg/tower_444.jpg"})
    fs::copy_file(tarno_test::fixture(f), sources + "/" + fs::path(f).filename().string());
  for (const char* options : {"", "-lossless"}) {
    SCOPED_TRACE(std::string("options: ") + options);
    const std::string plain = td.file(std::string("plain") + options);
    const std::string loaded = td.file(std::string("loaded") + options);
    fs::copy(sources, plain);
    fs::copy(sources, loaded);
    ASSERT_EQ(run("", tarno, std::string(options) + " " + quoted(plain), app), 0);
    EXPECT_EQ(run(p.library, tarno, std::string(options) + " " + quoted(loaded), app), 0);
    for (const std::string& file : tarno_test::list_files(sources)) {
      const std::string name = fs::path(file).filename().string();
      const tarno_test::bytes a = tarno_test::read_file(plain + "/" + name);
      const tarno_test::bytes b = tarno_test::read_file(loaded + "/" + name);
      EXPECT_LT(a.size(), tarno_test::read_file(file).size()) << name << " is not optimised at all";
      EXPECT_TRUE(a == b) << name << " differs with " << p.name << " preloaded";
    }
  }

}

TEST(AllocatorPreload, RunsAndWritesTheSameBytesAsWithoutIt) {
  std::string missing;
  int ran = 0;
  for (const preload& p : kPreloads) {
    SCOPED_TRACE(p.name);
    if (!fs::exists(p.library)) {
      missing += std::string(" ") + p.library;
      continue;
    }
    ++ran;
    check_preload(p);
  }
  if (missing.empty()) return;
  const std::string why = "missing (scripts/setup.sh installs them):" + missing;
  if (tarno_test::in_ci()) FAIL() << why;
  if (ran == 0) GTEST_SKIP() << why;
}

}  // namespace
