#pragma once
// Names a drive will not take. FAT32, exFAT and NTFS drives (sticks, memory
// cards, a disk shared with Windows) refuse file names that hold any of
// \ : * ? " < > |, which titles often do ("Interview: why?"), and each
// driver says so in words of its own ("Invalid argument", "No such file or
// directory", "Operation not permitted"), none of which points at the name.
// The title stays as the user typed it; when its file could not be made,
// these tell whether the drive refused the name, and for which characters,
// so that the box can say what to change.

#include <string>

// The characters of `name` that the drive holding `folder` does not allow in
// a file name, each once, in the order they first appear in `name`, when
// `error` (the errno of the failed attempt to make `name` in `folder`) is one
// a drive refuses a name with; empty otherwise, and when the drive turns out
// to allow them (the failure had another cause). Tells by making, and at
// once removing, a file of a plain name in `folder` (which must be made, or
// the folder itself is what failed) and one with each such character.
std::wstring FindRefusedCharacters(const std::wstring& folder, const std::wstring& name, int error);

// The second line of the error box for a name the drive refused:
// "The drive does not allow the characters : ? in file names. Please change
// the title or choose another folder."
std::wstring RefusedCharactersText(const std::wstring& characters);
