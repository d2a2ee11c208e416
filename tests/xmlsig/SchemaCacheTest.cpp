// Schema cache: loading once by name, validation, the per-schema lock.
#include <gtest/gtest.h>

#include "tests/xmlsig/FiligreeTestSupport.h"
#include "xmlsig/SchemaCache.h"
#include "xmlsig/XmlDSigString.h"

using namespace Filigree;
using namespace FiligreeTest;

namespace {

// Each test gets a fresh folder holding xmldsig-more.xsd copied from the source tree, an order
// schema, the item schema it imports and a truncated schema; the cache reads schemas only from
// that folder.
class SchemaCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = TempDir();
        WriteFile(dir + "/xmldsig-more.xsd", ReadFile(TESSERA_SOURCE_DIR + "/data/schema/xmldsig-more.xsd"));
        // order.xsd imports urn:item from a remote location; the valid case with an item element
        // shows the import is met by item.xsd in the folder instead.
        WriteFile(dir + "/order.xsd",
                  "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' xmlns:o='urn:order' "
                  "targetNamespace='urn:order' elementFormDefault='qualified'>"
                  "<xs:import namespace='urn:item' schemaLocation='http://example.invalid/schemas/item.xsd'/>"
                  "<xs:element name='order'><xs:complexType><xs:sequence>"
                  "<xs:element name='count' type='xs:int'/><xs:any namespace='urn:item' processContents='strict' "
                  "minOccurs='0'/></xs:sequence></xs:complexType></xs:element></xs:schema>");
        WriteFile(dir + "/item.xsd",
                  "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema' targetNamespace='urn:item'>"
                  "<xs:element name='item' type='xs:string'/></xs:schema>");
        WriteFile(dir + "/broken.xsd", "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'><xs:element");
        cache.SetSchemaPath(dir);
    }
    std::string dir;
    SchemaCacheImpl cache;
};

TEST_F(SchemaCache, LoadsOnceAndValidates)
{
    // Load keys on the name: a second Load of order returns true and keeps the first schema,
    // broken.xsd fails under a new name, and a path outside the schema folder is refused.
    ASSERT_TRUE(cache.Load("order", dir + "/order.xsd"));
    EXPECT_TRUE(cache.Load("order", dir + "/broken.xsd")) << "an existing entry is kept";
    Log().Clear();
    EXPECT_FALSE(cache.Load("broken", dir + "/broken.xsd"));
    EXPECT_FALSE(cache.Load("elsewhere", "/nonexistent/order-copy.xsd")) << "schemas come only from the folder";

    // Builds UTF-16LE with its byte order mark, low byte before high, to show Validate detects the
    // encoding of the bytes it is given.
    std::string utf16 = "\xFF\xFE";
    for (char16_t c : ToUtf16("<order xmlns='urn:order'><count>3</count></order>")) {
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
    }
    struct Case {
        std::string document;
        bool valid;
    } cases[] = {
        {"<order xmlns='urn:order'><count>3</count></order>", true},
        {"<order xmlns='urn:order'><count>3</count><item xmlns='urn:item'>i</item></order>", true},
        {"<order xmlns='urn:order'><count>three</count></order>", false},
        {utf16, true},
        {"<order xmlns='urn:order'><count>3</count>", false},
        {"<other xmlns='urn:other' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
         "xsi:schemaLocation='urn:other http://example.invalid/other.xsd'/>",
         false},
    };
    // Each failure logs Schema Validate returns false; a document naming a remote schemaLocation
    // in another namespace counts as invalid.
    for (const Case& c : cases) {
        Log().Clear();
        EXPECT_EQ(cache.Validate("order", c.document), c.valid) << c.document.substr(0, 60);
        if (!c.valid) {
            EXPECT_TRUE(Log().HasError("Schema Validate returns false"));
        }
    }
    Log().Clear();
    // An unknown schema name fails without logging an error.
    EXPECT_FALSE(cache.Validate("never-loaded", "<x/>"));
    EXPECT_TRUE(Log().errors.empty());
}

TEST_F(SchemaCache, BusySchemaTimesOut)
{
    ASSERT_TRUE(cache.Load("order", dir + "/order.xsd"));
    // Validate waits 50 ms for the schema's lock; while the test holds it, Validate gives up and
    // logs the mutex error, and it succeeds once the lock is released.
    cache.SetLockWait(std::chrono::milliseconds(50));
    auto lock = cache.LockOf("order");
    ASSERT_TRUE(lock);
    lock->lock();
    Log().Clear();
    EXPECT_FALSE(cache.Validate("order", "<order xmlns='urn:order'><count>3</count></order>"));
    EXPECT_TRUE(Log().HasError("Schema Validate mutex error"));
    lock->unlock();
    EXPECT_TRUE(cache.Validate("order", "<order xmlns='urn:order'><count>3</count></order>"));
}

}  // namespace
