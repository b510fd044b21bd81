#include <sys/stat.h>

#include <main/launcher.h>
#include <notify/box.h>
