// The compiled part of header-only Boost.URL. It must appear in exactly one translation unit
// of the program; every other file includes only Boost.URL's ordinary headers.
#include <boost/url/src.hpp>
