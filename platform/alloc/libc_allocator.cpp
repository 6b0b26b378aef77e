/*
 * Finds the C library's allocator functions by reading libc.so.6's own dynamic symbol table,
 * walking the loaded objects with dl_iterate_phdr. visit takes the first object whose file name
 * starts "libc.so." and collects its table addresses from the dynamic section. It then looks each
 * name up through the GNU hash table, or the SysV one when there is no GNU table, and match
 * accepts only defined global or weak functions in their default version. find_libc_allocator
 * copies the results out only when all ten were found; nothing here allocates.
 */
#include "platform/alloc/libc_allocator.h"

#include <elf.h>
#include <link.h>
#include <stdint.h>

namespace platform::memcap::alloc {

namespace {

// Runs inside malloc: no allocation, no library call that may allocate (so no strcmp either, which
// a preload may also replace).

bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // Stops at the first difference or at a's end, and is equal only when both end together, so
  // "malloc" does not match "malloc_trim".
  return *a == *b;
}

// The C library's file name, whatever folder it was loaded from: "libc.so.6".
bool is_libc(const char* path) {
  // base ends just after the last slash: "/usr/lib/libc.so.6" gives "libc.so.6".
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') base = p + 1;
  const char* want = "libc.so.";
  for (; *want; ++want, ++base)
    if (*base != *want) return false;
  // Only the prefix is compared, so "libc.so." followed by anything matches; a shorter name fails
  // on its terminating NUL.
  return true;
}

// Addresses read from one object's dynamic section; a pointer stays null when the section has no
// such entry, and versions is indexed like symbols.
struct symbol_table {
  ElfW(Addr) base = 0;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Half)* versions = nullptr;  // DT_VERSYM, where there is one
  const uint32_t* gnu_hash = nullptr;
  const ElfW(Word)* hash = nullptr;
};

// The loader relocates these entries of the dynamic section in place on this platform; where it
// does not, they are still offsets from the object's base.
ElfW(Addr) address(const symbol_table& t, ElfW(Addr) v) { return v < t.base ? v + t.base : v; }

// A function symbol defined here under `name`, in its default version.
const void* match(const symbol_table& t, uint32_t index, const char* name) {
  const ElfW(Sym)& s = t.symbols[index];
  if (s.st_shndx == SHN_UNDEF || s.st_value == 0 || ELF64_ST_TYPE(s.st_info) != STT_FUNC) return nullptr;
  const unsigned bind = ELF64_ST_BIND(s.st_info);
  if (bind != STB_GLOBAL && bind != STB_WEAK) return nullptr;
  if (t.versions && (t.versions[index] & 0x8000) != 0) return nullptr;  // an older, hidden version
  if (!same(t.names + s.st_name, name)) return nullptr;
  // Symbol values are relative to the load bias, so the address is base plus st_value.
  return reinterpret_cast<const void*>(t.base + s.st_value);
}

const void* find_gnu(const symbol_table& t, const char* name) {
  // The GNU hash the table was built with: for "ab", 5381*33+97 = 177670, then 177670*33+98 =
  // 5863208.
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = h * 33 + *p;
  // Header words: bucket count, index of the first hashed symbol, bloom word count; the bloom
  // filter itself is stepped over, never consulted.
  const uint32_t buckets = t.gnu_hash[0], first = t.gnu_hash[1], bloom_words = t.gnu_hash[2];
  if (buckets == 0) return nullptr;
  // Bloom words are address-sized, so the buckets start after bloom_words of them, not after that
  // many 32-bit words.
  const ElfW(Addr)* bloom = reinterpret_cast<const ElfW(Addr)*>(t.gnu_hash + 4);
  const uint32_t* bucket = reinterpret_cast<const uint32_t*>(bloom + bloom_words);
  const uint32_t* chain = bucket + buckets;
  uint32_t i = bucket[h % buckets];
  // A bucket below `first` holds no symbol.
  if (i < first) return nullptr;
  for (;; ++i) {
    const uint32_t c = chain[i - first];
    // A chain entry's low bit marks the chain's last symbol, so both hashes drop it before
    // comparing; a mismatch still ends the search at that bit.
    if ((c | 1) == (h | 1))
      if (const void* f = match(t, i, name)) return f;
    if (c & 1) return nullptr;
  }
}

const void* find_sysv(const symbol_table& t, const char* name) {
  // The standard ELF hash: four bits per byte, with the top nibble folded back in and cleared so h
  // stays within 28 bits.
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    h = (h << 4) + *p;
    const uint32_t g = h & 0xf0000000;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  const ElfW(Word) buckets = t.hash[0], links = t.hash[1];
  if (buckets == 0) return nullptr;
  const ElfW(Word)* bucket = t.hash + 2;
  const ElfW(Word)* chain = bucket + buckets;
  // A chain never visits more entries than the table has.
  ElfW(Word) i = bucket[h % buckets];
  // STN_UNDEF ends a chain; the index check keeps chain[i] and symbols[i] inside the table.
  for (ElfW(Word) steps = 0; i != STN_UNDEF && i < links && steps < links; i = chain[i], ++steps)
    if (const void* f = match(t, i, name)) return f;
  return nullptr;
}

struct search {
  const char* const* names;
  void** found;
  int count;
  bool seen = false;  // libc.so.6 was met
};

// Returning 0 lets dl_iterate_phdr go on to the next object, 1 stops it, so only the first
// libc.so.* object is searched, usable or not.
int visit(struct dl_phdr_info* info, size_t, void* data) {
  search& s = *static_cast<search*>(data);
  if (!info->dlpi_name || !is_libc(info->dlpi_name)) return 0;
  s.seen = true;
  symbol_table t;
  t.base = info->dlpi_addr;
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  // Without a dynamic section every slot stays null, so find_all fails.
  if (!dyn) return 1;
  for (; dyn->d_tag != DT_NULL; ++dyn) {
    switch (dyn->d_tag) {
      case DT_SYMTAB: t.symbols = reinterpret_cast<const ElfW(Sym)*>(address(t, dyn->d_un.d_ptr)); break;
      case DT_STRTAB: t.names = reinterpret_cast<const char*>(address(t, dyn->d_un.d_ptr)); break;
      case DT_VERSYM: t.versions = reinterpret_cast<const ElfW(Half)*>(address(t, dyn->d_un.d_ptr)); break;
      case DT_GNU_HASH: t.gnu_hash = reinterpret_cast<const uint32_t*>(address(t, dyn->d_un.d_ptr)); break;
      case DT_HASH: t.hash = reinterpret_cast<const ElfW(Word)*>(address(t, dyn->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (!t.symbols || !t.names || (!t.gnu_hash && !t.hash)) return 1;
  for (int i = 0; i < s.count; ++i) {
    // The GNU table wins when both exist; each result, found or null, fills its own slot.
    const void* f = t.gnu_hash ? find_gnu(t, s.names[i]) : find_sysv(t, s.names[i]);
    s.found[i] = const_cast<void*>(f);
  }
  return 1;
}

// Looks up `count` names in libc.so.6; false unless every one was found.
bool find_all(const char* const* names, void** found, int count) {
  // Cleared first, so any name that visit never reached reads as null.
  for (int i = 0; i < count; ++i) found[i] = nullptr;
  search s{names, found, count};
  ::dl_iterate_phdr(visit, &s);
  // No libc.so.* object is loaded at all: a failure too.
  if (!s.seen) return false;
  for (int i = 0; i < count; ++i)
    if (!found[i]) return false;
  return true;
}

}  // namespace

bool find_libc_allocator(libc_allocator* out) {
  // The order matters: f[0] through f[9] below read these names' slots in turn.
  static constexpr const char* kNames[] = {
      "__libc_malloc", "__libc_free",   "__libc_calloc",      "__libc_realloc", "__libc_memalign",
      "__libc_valloc", "__libc_pvalloc", "malloc_usable_size", "malloc_trim",    "mallopt",
  };
  constexpr int kCount = int(sizeof kNames / sizeof kNames[0]);
  void* f[kCount];
  // out is written only after all ten were found, so a failure leaves it unchanged.
  if (!find_all(kNames, f, kCount)) return false;
  out->malloc = reinterpret_cast<void* (*)(size_t)>(f[0]);
  out->free = reinterpret_cast<void (*)(void*)>(f[1]);
  out->calloc = reinterpret_cast<void* (*)(size_t, size_t)>(f[2]);
  out->realloc = reinterpret_cast<void* (*)(void*, size_t)>(f[3]);
  out->memalign = reinterpret_cast<void* (*)(size_t, size_t)>(f[4]);
  out->valloc = reinterpret_cast<void* (*)(size_t)>(f[5]);
  out->pvalloc = reinterpret_cast<void* (*)(size_t)>(f[6]);
  out->usable_size = reinterpret_cast<size_t (*)(void*)>(f[7]);
  out->trim = reinterpret_cast<int (*)(size_t)>(f[8]);
  out->option = reinterpret_cast<int (*)(int, int)>(f[9]);
  return true;
}

void* libc_function(const char* name) {
  void* f = nullptr;
  // One name passed as an array of one; f stays null when it is missing.
  return find_all(&name, &f, 1) ? f : nullptr;
}

}  // namespace platform::memcap::alloc
