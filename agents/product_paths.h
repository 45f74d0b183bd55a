// Where the installed products lie. The service's executable sits in a folder of exactly seven
// characters ("Quillon") directly inside the product base folder; agent folders, their programs
// and version files lie below that base folder.
#pragma once

#include <string>

// The running executable's folder, without a trailing separator.
std::string GetServiceDirectory();

// The service's folder with its last seven characters removed ("<base>/Quillon" -> "<base>/").
// Empty when the folder is too short to hold a base folder and a seven-character folder.
std::string GetProductBaseFolder();

// <base><folder word>/<file name>, within the 259-character path limit; empty when it does not
// fit or there is no base folder. Windows separators in folder words become '/'.
std::string GetAgentProgramPath(const std::string& folderWord, const char* fileName);

// Folder words are written with Windows separators ("vrpki\\vrqsigorb"); this gives the platform's.
std::string ToPlatformSeparators(std::string path);

// Tests: stands in for the executable's folder (empty: the real one again). Not thread-safe; set
// before starting threads that read it.
void SetServiceDirectoryForTesting(const std::string& directory);
