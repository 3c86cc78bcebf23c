// The one translation unit that compiles Beast's implementation.
#define BOOST_BEAST_SEPARATE_COMPILATION
#include <boost/beast/src.hpp>
