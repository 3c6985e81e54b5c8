// The test types are registered in a static library that this program otherwise
// never references: the registration must still be linked in.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "tarn/armi/Serialization.h"
#include "tarn/armi/test/Bytes.h"
#include "tarn/armi/test/TestTypes.h"

using armitest::Bytes;
using armitest::hex;
using Ptr = std::shared_ptr<util::TestBase>;

namespace {

std::string encode(const std::vector<Ptr>& list) {
    std::ostringstream os;
    {
        // The archive gets its own scope because cereal promises complete output only once an
        // archive has been destroyed.
        cereal::BinaryOutputArchive ar(os);
        ar(list);
    }
    return os.str();
}

std::vector<Ptr> decode(const std::string& bytes) {
    // Reads through MessageInput instead of a plain cereal archive, so its handling of names and
    // numbers is tested too.
    tarn::armi::detail::MessageInput in(bytes);
    return in.read<std::vector<Ptr>>();
}

TEST(Registration, PolymorphicPointersCarryNamesOnceAndSharedObjectsOnce) {
    auto seven = std::make_shared<util::TestObject<int>>(7);
    auto record = std::make_shared<armitest::Record>();
    record->tag = 9;
    record->id = -1;
    record->text = "r";
    // seven is listed twice to show sharing, and the null pointer has to keep its place between
    // the others.
    std::vector<Ptr> list = {seven,   std::make_shared<util::TestObject<int>>(8),          seven, record,
                             nullptr, std::make_shared<util::TestObject<unsigned long>>(5)};

    const uint32_t first = 0x80000000u;
    // Each element starts with a type number, where the high bit means that a name follows, and
    // then an object number, where it means that data follows. The second element is type 1 again,
    // so it has no name but is new object 2. The third is just 1 and 1, the object seven once
    // more. Null is a single 0, and the unsigned long takes four bytes.
    std::string expected = Bytes()
                               .u64(6)
                               .u32(first | 1)
                               .str("::util::TestObject<int>")
                               .u32(first | 1)
                               .u32(7)
                               .u32(1)
                               .u32(first | 2)
                               .u32(8)
                               .u32(1)
                               .u32(1)
                               .u32(first | 2)
                               .str("armitest::Record")
                               .u32(first | 3)
                               .u8(9)
                               .u32(0xffffffff)
                               .str("r")
                               .u32(0)
                               .u32(first | 3)
                               .str("::util::TestObject<unsigned long>")
                               .u32(first | 4)
                               .u32(5);
    EXPECT_EQ(hex(encode(list)), hex(expected));

    std::vector<Ptr> back = decode(expected);
    ASSERT_EQ(back.size(), 6u);
    // The cast to a reference throws std::bad_cast if the name led to another type.
    EXPECT_EQ(dynamic_cast<util::TestObject<int>&>(*back[0]).value, 7);
    EXPECT_EQ(dynamic_cast<util::TestObject<int>&>(*back[1]).value, 8);
    // Compares pointers, not values: the repeated element must come back as the same object.
    EXPECT_EQ(back[2], back[0]);
    auto& r = dynamic_cast<armitest::Record&>(*back[3]);
    EXPECT_EQ(r.tag, 9);
    EXPECT_EQ(r.id, -1);
    EXPECT_EQ(r.text, "r");
    EXPECT_EQ(back[4], nullptr);
    EXPECT_EQ(dynamic_cast<util::TestObject<unsigned long>&>(*back[5]).value, 5u);
}

TEST(Registration, UnknownNamesAndDanglingNumbersAreErrors) {
    const uint32_t first = 0x80000000u;
    try {
        decode(Bytes().u64(1).u32(first | 1).str("::util::Nothing").u32(first | 1));
        ADD_FAILURE();
    } catch (const cereal::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("unregistered polymorphic type (::util::Nothing)"),
                  std::string::npos);
    }
    // Type number 4 without the high bit claims a name seen earlier, but none has been introduced.
    EXPECT_THROW(decode(Bytes().u64(1).u32(4)), cereal::Exception);
    // Here the type is known and the object number 3 refers to nothing read before.
    EXPECT_THROW(decode(Bytes().u64(1).u32(first | 1).str("::util::TestObject<int>").u32(3)),
                 cereal::Exception);
}

TEST(Registration, UnregisteredTypeCannotBeSent) {
    // TestObject<short> compiles like the other instantiations, and only the missing registration
    // makes it fail at run time. Registering it anywhere in this program would break the test.
    std::vector<Ptr> list = {std::make_shared<util::TestObject<short>>(1)};
    EXPECT_THROW(encode(list), cereal::Exception);
}

}  // namespace
