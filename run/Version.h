// Version: the version of the project this library was built from, as
// every program's --version, the CMake package and placefinder.__version__
// give it ("0.6.0"; CHANGELOG.md says what each brought).

#ifndef RUN_VERSION_H_
#define RUN_VERSION_H_

namespace placefinder {

const char* Version();

}  // namespace placefinder

#endif  // RUN_VERSION_H_
