// Reading classes from .jmod archives; see JmodReader.h.
#include "JmodReader.h"

#include <dirent.h>
#include <unzip.h>

#include <algorithm>
#include <cstdio>

namespace kpxtest {

namespace {

const long kHeaderSize = 4;  // "JM" 1 0

voidpf openFile(voidpf, const void* name, int) {
  FILE* file = std::fopen(static_cast<const char*>(name), "rb");
  if (file != nullptr && std::fseek(file, kHeaderSize, SEEK_SET) != 0) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

uLong readFile(voidpf, voidpf stream, void* buffer, uLong size) {
  return std::fread(buffer, 1, size, static_cast<FILE*>(stream));
}

uLong writeFile(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T tellFile(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(ftello(static_cast<FILE*>(stream)) - kHeaderSize);
}

long seekFile(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  FILE* file = static_cast<FILE*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: return fseeko(file, static_cast<off_t>(offset) + kHeaderSize, SEEK_SET);
    case ZLIB_FILEFUNC_SEEK_CUR: return fseeko(file, static_cast<off_t>(offset), SEEK_CUR);
    case ZLIB_FILEFUNC_SEEK_END: return fseeko(file, static_cast<off_t>(offset), SEEK_END);
    default: return -1;
  }
}

int closeFile(voidpf, voidpf stream) { return std::fclose(static_cast<FILE*>(stream)); }

int errorFile(voidpf, voidpf stream) { return std::ferror(static_cast<FILE*>(stream)); }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string forEachJmodClass(const std::string& path,
                             const std::function<void(const std::string&, const std::vector<unsigned char>&)>& visit) {
  zlib_filefunc64_def functions = {openFile, readFile, writeFile, tellFile, seekFile, closeFile, errorFile, nullptr};
  unzFile archive = unzOpen2_64(path.c_str(), &functions);
  if (archive == nullptr) return "cannot open " + path;
  std::string error;
  for (int status = unzGoToFirstFile(archive); status == UNZ_OK; status = unzGoToNextFile(archive)) {
    unz_file_info64 info;
    char name[1024];
    if (unzGetCurrentFileInfo64(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
      error = "bad entry in " + path;
      break;
    }
    if (!endsWith(name, ".class")) continue;
    std::vector<unsigned char> bytes(info.uncompressed_size);
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
      error = std::string("cannot open entry ") + name;
      break;
    }
    int read = bytes.empty() ? 0 : unzReadCurrentFile(archive, bytes.data(), static_cast<unsigned>(bytes.size()));
    unzCloseCurrentFile(archive);
    if (read != static_cast<int>(bytes.size())) {
      error = std::string("short read of ") + name;
      break;
    }
    visit(name, bytes);
  }
  unzClose(archive);
  return error;
}

std::vector<std::string> jmodFiles(const std::string& directory) {
  std::vector<std::string> files;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return files;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (endsWith(name, ".jmod")) files.push_back(directory + "/" + name);
  }
  closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kpxtest
