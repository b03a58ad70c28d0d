// The compiled part of Boost.URL, built once for the whole program.
#include <boost/url/src.hpp>
