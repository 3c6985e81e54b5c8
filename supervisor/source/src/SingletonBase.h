#pragma once

namespace tarn {
namespace vigilux {

// The one T of the process, created on first use and destroyed at exit.
template <typename T>
class SingletonBase {
public:
    static T& instance() {
        static T object;
        return object;
    }

protected:
    SingletonBase() = default;
    ~SingletonBase() = default;
};

}  // namespace vigilux
}  // namespace tarn
