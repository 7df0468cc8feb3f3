#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Moving a folder tree the caller gives up (its own staging) into place, where renaming a whole folder gives
// what copying it entry by entry would: a new folder for each folder (CreateDirectory) and copyOrMoveFile for
// each file, links and special files left out.
namespace Platform {

struct MovableFolder {
    std::wstring relativePath; // below the tree's root, "/" separated
    uint64_t files = 0; // the regular files in it, at any depth
};

// Readies the tree below root for moving into target (a folder, or one to be made in an existing parent):
// every folder gets the permission bits a new folder of the caller gets, every regular file loses its set-id
// bits (a copy keeps the permission bits only). folders receives the outermost folders below root (never
// root itself) whose rename gives what their copy gives: on target's volume, where a new folder takes no
// default ACL, no set-group-id bit and no group but the caller's, and the folder and all it holds the caller's
// own, without extended attributes, nothing in it but folders and files with one link. The tree must not
// change until it is moved. fileBytes, when given, receives the summed size of the tree's regular files once
// the tree was walked; copiedBytes the room the copies take on target's volume: the regular files that no
// rename moves, each in whole blocks (a sparse one by the blocks it holds), and the folders made new, a block
// each; they take their room twice until the tree is removed. A tree on another mount than target (a bind
// mount of the same device included) moves by no rename. Where target or its parent gives a new entry
// a default ACL, the set-group-id bit or another group, or the umask cannot be read, nothing is readied or
// walked and fileBytes and copiedBytes are left as they were.
// Fault table: none.
uint32_t readyTreeForMove(const std::wstring& root, const std::wstring& target, std::vector<MovableFolder>* folders,
    uint64_t* fileBytes = nullptr, uint64_t* copiedBytes = nullptr);

} // namespace Platform
