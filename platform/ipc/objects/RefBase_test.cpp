// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <utility>

#include "zyvel/ipc.h"

namespace zyvel {
namespace {

// The destructor reports through a flag that belongs to the test, so destruction can still be
// checked once the object itself is gone.
class Counted : public RefBase {
 public:
  explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { *destroyed_ = true; }

 private:
  // Borrowed: the flag must outlive the object, because the destructor writes through this
  // pointer.
  bool* destroyed_;
};

// Adds no behaviour; it gives the tests a second type, so that converting an sp<Derived> to an
// sp<Counted> can be exercised.
class Derived : public Counted {
 public:
  using Counted::Counted;
};

// Holds the first reference itself, so that the count can be watched without the object dying.
class RefBaseTest : public testing::Test {
 protected:
  // The flags are declared ahead of the references: members are destroyed in reverse order, so an
  // object released late still finds its flag.
  bool destroyed_ = false;
  bool otherDestroyed_ = false;
  sp<Derived> object_ = make<Derived>(&destroyed_);
  sp<Counted> other_ = make<Counted>(&otherDestroyed_);

  // A count of 1 here shows that the test body gave back exactly what it took. Clearing that last
  // reference must then destroy each object.
  void TearDown() override {
    EXPECT_EQ(object_->strongCount(), 1);
    EXPECT_EQ(other_->strongCount(), 1);
    object_.clear();
    other_.clear();
    EXPECT_TRUE(destroyed_);
    EXPECT_TRUE(otherDestroyed_);
  }
};

TEST_F(RefBaseTest, LastReferenceDestroys) {
  bool gone = false;
  {
    sp<Counted> a = make<Counted>(&gone);
    EXPECT_EQ(a->strongCount(), 1);
    sp<Counted> b = a;
    EXPECT_EQ(a->strongCount(), 2);
    a.clear();
    EXPECT_FALSE(gone);
    EXPECT_EQ(b->strongCount(), 1);
  }
  EXPECT_TRUE(gone);

  // Reset because the same flag now watches a second object.
  gone = false;
  sp<Counted> c(new Counted(&gone));  // adopts from a raw pointer too
  EXPECT_EQ(c->strongCount(), 1);
  c = nullptr;
  EXPECT_TRUE(gone);
}

// Copies add one and moves add nothing, with or without a conversion: the count goes 1, 2 (copy),
// 2 (move), 3 (converted), 3 (convertedMove), then back to 1 as the scope ends.
TEST_F(RefBaseTest, CopiesAndMovesBalance) {
  {
    sp<Derived> copy(object_);
    EXPECT_EQ(object_->strongCount(), 2);
    sp<Derived> moved(std::move(copy));
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(object_->strongCount(), 2);
    sp<Counted> converted(object_);
    EXPECT_EQ(object_->strongCount(), 3);
    EXPECT_EQ(converted, object_);
    sp<Counted> convertedMove(std::move(moved));
    EXPECT_EQ(moved, nullptr);
    EXPECT_EQ(object_->strongCount(), 3);
  }
  EXPECT_EQ(object_->strongCount(), 1);
}

TEST_F(RefBaseTest, AssignmentsTakeTheNewAndDropTheOld) {
  {
    sp<Counted> a = other_;
    EXPECT_EQ(other_->strongCount(), 2);
    a = object_;  // converting copy
    EXPECT_EQ(other_->strongCount(), 1);
    EXPECT_EQ(object_->strongCount(), 2);

    sp<Counted> b = other_;
    // b lets go of other_ (2 to 1) and takes over a's reference, so the count of object_ stays at
    // 2.
    b = std::move(a);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(other_->strongCount(), 1);
    EXPECT_EQ(object_->strongCount(), 2);

    sp<Counted> c;
    c = b;  // into an empty one
    EXPECT_EQ(object_->strongCount(), 3);
    c = sp<Counted>();  // null over a held one
    EXPECT_EQ(object_->strongCount(), 2);
    b = nullptr;
    EXPECT_EQ(object_->strongCount(), 1);
    b = nullptr;  // null over null
    EXPECT_EQ(b, nullptr);
  }
  EXPECT_EQ(object_->strongCount(), 1);
}

TEST_F(RefBaseTest, SelfAssignmentKeepsTheObject) {
  bool gone = false;
  sp<Counted> only = make<Counted>(&gone);
  sp<Counted>& alias = only;
  // This is the sole reference, so an assignment that dropped the old object before taking the new
  // one would destroy it here.
  only = alias;
  EXPECT_FALSE(gone);
  EXPECT_EQ(only->strongCount(), 1);
  // A self-move must leave the pointer set, unlike a move between two references, which empties
  // its source.
  only = std::move(alias);
  EXPECT_FALSE(gone);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->strongCount(), 1);
  only.clear();
  EXPECT_TRUE(gone);
}

TEST_F(RefBaseTest, NullPointersCountNothing) {
  sp<Counted> a;
  sp<Counted> b(a);
  sp<Counted> c(std::move(a));
  b = c;
  b = std::move(c);
  b.clear();
  EXPECT_FALSE(b);
  EXPECT_EQ(sp<Counted>(static_cast<Counted*>(nullptr)), nullptr);
}

// A local object that records what reaches onInvoke.
class Echo : public LocalVorrel {
 public:
  explicit Echo(bool* destroyed) : LocalVorrel("zyvel.test.IEcho"), destroyed_(destroyed) {}
  ~Echo() override { *destroyed_ = true; }

  int calls = 0;
  uint32_t lastCode = 0;
  uint32_t lastFlags = 0;

 protected:
  // Calls are counted before the token is checked, so refused requests show up in calls too. The
  // token has to be read first, as it precedes the integer in the request.
  status_t onInvoke(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
    ++calls;
    lastCode = code;
    lastFlags = flags;
    if (!data.acceptInterfaceToken(descriptor())) return BAD_INTERFACE_TOKEN;
    return reply->writeInt32(data.readInt32() + 1);
  }

 private:
  bool* destroyed_;
};

TEST(LocalVorrel, AnswersTheDescriptorQueryItself) {
  bool destroyed = false;
  {
    sp<Echo> echo = make<Echo>(&destroyed);
    sp<IVorrel> handle = echo;
    EXPECT_EQ(handle->asLocal(), echo.get());

    // Whatever the request holds, and whatever the reply held before.
    Parcel garbage;
    const uint8_t bytes[] = {0xFF, 3, 0xFF, 0xFF};
    ASSERT_EQ(garbage.setBytes(bytes, sizeof(bytes)), OK);
    Parcel reply;
    // This value must not survive: invoke clears the reply before writing, so the descriptor is
    // read first and nothing remains after it.
    ASSERT_EQ(reply.writeInt32(5), OK);
    ASSERT_EQ(handle->invoke(DESCRIPTOR_QUERY_CODE, garbage, &reply, 0), OK);
    String16 descriptor;
    ASSERT_EQ(reply.readString16(&descriptor), OK);
    EXPECT_EQ(descriptor, String16("zyvel.test.IEcho"));
    EXPECT_EQ(reply.remaining(), 0u);
    EXPECT_EQ(echo->calls, 0);
    // Only echo and handle hold the object; the query left no reference behind.
    EXPECT_EQ(echo->strongCount(), 2);
  }
  EXPECT_TRUE(destroyed);
}

TEST(LocalVorrel, HandsEveryOtherCodeToOnInvoke) {
  bool destroyed = false;
  sp<Echo> echo = make<Echo>(&destroyed);
  Parcel request;
  ASSERT_EQ(request.writeInterfaceToken("zyvel.test.IEcho"), OK);
  ASSERT_EQ(request.writeInt32(41), OK);
  Parcel reply;
  EXPECT_EQ(echo->invoke(7, request, &reply, 3), OK);
  EXPECT_EQ(echo->calls, 1);
  EXPECT_EQ(echo->lastCode, 7u);
  EXPECT_EQ(echo->lastFlags, 3u);
  EXPECT_EQ(reply.readInt32(), 42);

  // Neighbouring codes are ordinary calls.
  Parcel empty;
  Parcel reply2;
  // The empty request carries no token, so the refusal comes from onInvoke, and calls rising to 2
  // confirms it got there.
  EXPECT_EQ(echo->invoke(DESCRIPTOR_QUERY_CODE + 1, empty, &reply2, 0), BAD_INTERFACE_TOKEN);
  EXPECT_EQ(echo->calls, 2);
  echo.clear();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace zyvel
