#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The function symbols of one loaded file, from its full symbol table: the dynamic one that the
// loader keeps names only exported functions, while a program's own (and every static) function
// is only in the file's .symtab.
struct FunctionSymbols {
  struct Entry {
    std::uint64_t start, size;
    std::uint32_t name;  // offset into names
  };
  std::vector<Entry> entries;  // by start
  std::vector<char> names;

  const char* find(std::uint64_t offset) const {
    auto it = std::upper_bound(entries.begin(), entries.end(), offset,
                               [](std::uint64_t o, const Entry& e) { return o < e.start; });
    if(it == entries.begin())
      return nullptr;
    --it;
    if(offset >= it->start + std::max<std::uint64_t>(it->size, 1) || it->name >= names.size())
      return nullptr;
    return names.data() + it->name;
  }
};

bool readAt(int fd, std::uint64_t offset, void* into, std::size_t bytes) {
  auto* out = static_cast<char*>(into);
  while(bytes > 0) {
    const ssize_t n = ::pread(fd, out, bytes, static_cast<off_t>(offset));
    if(n <= 0)
      return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads .symtab and its string table; an unreadable or stripped file gives no entries. Every
// size is checked against the file before it is read.
std::unique_ptr<FunctionSymbols> readFunctionSymbols(const std::string& path) {
  auto symbols = std::make_unique<FunctionSymbols>();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd < 0)
    return symbols;
  const off_t fileSize = ::lseek(fd, 0, SEEK_END);
  Elf64_Ehdr header{};
  std::vector<Elf64_Shdr> sections;
  if(fileSize > 0 && readAt(fd, 0, &header, sizeof header) && std::equal(ELFMAG, ELFMAG + SELFMAG, header.e_ident)
     && header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shnum > 0
     && header.e_shoff + std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr)
                                      <= static_cast<std::uint64_t>(fileSize)) {
    sections.resize(header.e_shnum);
    if(!readAt(fd, header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
      sections.clear();
  }
  const auto fits = [&](const Elf64_Shdr& s) { return s.sh_offset + s.sh_size <= static_cast<std::uint64_t>(fileSize); };
  for(const Elf64_Shdr& table : sections) {
    if(table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size() || !fits(table) || table.sh_size > (1u << 30))
      continue;
    const Elf64_Shdr& strings = sections[table.sh_link];
    if(!fits(strings) || strings.sh_size > (1u << 30))
      continue;
    std::vector<Elf64_Sym> entries(table.sh_size / sizeof(Elf64_Sym));
    symbols->names.resize(strings.sh_size + 1, '\0');
    if(!readAt(fd, table.sh_offset, entries.data(), entries.size() * sizeof(Elf64_Sym))
       || !readAt(fd, strings.sh_offset, symbols->names.data(), strings.sh_size)) {
      symbols->names.clear();
      break;
    }
    for(const Elf64_Sym& e : entries)
      if(ELF64_ST_TYPE(e.st_info) == STT_FUNC && e.st_value != 0 && e.st_name < strings.sh_size)
        symbols->entries.push_back({e.st_value, e.st_size, e.st_name});
    break;
  }
  ::close(fd);
  std::sort(symbols->entries.begin(), symbols->entries.end(),
            [](const FunctionSymbols::Entry& a, const FunctionSymbols::Entry& b) { return a.start < b.start; });
  return symbols;
}

struct Module {
  std::string path;
  std::uint64_t base = 0;
  bool found = false;
  std::uintptr_t address = 0;
};

// The loaded file that holds an address, and where it was loaded.
bool moduleOf(void* address, std::string& path, std::uint64_t& base) {
  Module m;
  m.address = reinterpret_cast<std::uintptr_t>(address);
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* m = static_cast<Module*>(data);
        for(int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if(ph.p_type == PT_LOAD && m->address >= start && m->address < start + ph.p_memsz) {
            // The program itself has no name here.
            m->path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "/proc/self/exe";
            m->base = info->dlpi_addr;
            m->found = true;
            return 1;
          }
        }
        return 0;
      },
      &m);
  path = m.path;
  base = m.base;
  return m.found;
}

const char* fullTableName(void* address) {
  std::string path;
  std::uint64_t base = 0;
  if(!moduleOf(address, path, base))
    return nullptr;
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<FunctionSymbols>> tables;  // kept for the process
  std::lock_guard<std::mutex> lock(mutex);
  auto& table = tables[path];
  if(!table)
    table = readFunctionSymbols(path);
  return table->find(reinterpret_cast<std::uintptr_t>(address) - base);
}

}  // namespace

__attribute__((noinline)) std::size_t captureReturnAddresses(void** out, std::size_t max) {
  // Room for our own frame and for a sanitizer's interceptor frame, neither of which the
  // caller wants to see.
  std::vector<void*> frames(max + 4);
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::size_t total = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::size_t first = total > 0 ? 1 : 0;
  for(std::size_t i = 0; i < total && i < 4; ++i) {
    Dl_info info{};
    if(::dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&captureReturnAddresses)) {
      first = i + 1;
      break;
    }
  }
  std::size_t count = 0;
  for(std::size_t i = first; i < total && count < max; ++i)
    out[count++] = frames[i];
  return count;
}

bool symbolName(void* address, std::string& name, std::size_t maxLength) {
  // The file's full table first: the loader's table names exported functions only, and gives an
  // address in a static function the name of whichever exported one comes before it.
  const char* symbol = fullTableName(address);
  Dl_info info{};
  if(!symbol && ::dladdr(address, &info) != 0)
    symbol = info.dli_sname;
  if(!symbol)
    return false;
  name = demangle(symbol);
  if(name.size() > maxLength)
    name.resize(maxLength);
  return true;
}

std::string demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && demangled) ? demangled : name;
  std::free(demangled);
  return result;
}

}  // namespace platform
