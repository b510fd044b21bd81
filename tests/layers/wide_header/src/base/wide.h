// UTF-16 text for Windows system calls: called from *_win32.cpp files only.
#pragma once
