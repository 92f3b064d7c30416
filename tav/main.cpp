// tav: the backup archiver.
#include "namecache.h"
#include "options.h"

int
main(int argc, char **argv)
{
#ifdef TAV_STATIC
   // without shared libraries the name-service modules cannot be loaded
   namecache_use_files();
#endif
   archiver_main(argc, argv);
}
