// Test support: the class files of a JDK module archive (.jmod), read in
// place. A .jmod is a ZIP archive behind a 4-byte header, so the archive is
// opened through file functions that hide those bytes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kpxtest {

// Calls visit(entry name, bytes) for every entry ending in ".class"; returns
// an error text, empty on success.
std::string forEachJmodClass(const std::string& path,
                             const std::function<void(const std::string&, const std::vector<unsigned char>&)>& visit);

// The .jmod files of a directory, sorted.
std::vector<std::string> jmodFiles(const std::string& directory);

}  // namespace kpxtest
