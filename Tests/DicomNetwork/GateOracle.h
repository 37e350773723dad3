#pragma once
// The toolkit as the oracle of the association's gate: what it negotiates from an A-ASSOCIATE-AC (over loopback,
// by its own association layer), how deep it parses a command set or a data set (as its message layer reads them,
// on a thread with a stack for any depth), and what the gate makes of the same bytes.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Vexaluma::Test {

using Bytes = std::vector<unsigned char>;

/// `value` in `size` bytes, big endian, as the upper layer writes its lengths.
void appendBig(Bytes& out, std::uint32_t value, int size);
/// An item of the upper layer: type, reserved, 16-bit length, value.
void appendItem(Bytes& out, unsigned char type, Bytes const& value);
Bytes text(std::string const& value);

/// A sub-item of a presentation context item: type, reserved, 16-bit length, value.
Bytes subItem(unsigned char type, std::string const& value);
/// An A-ASSOCIATE-AC PDU of the given items, ended by the user information item every accept here states (a maximum
/// length of 16384 and the toolkit's implementation class UID).
Bytes acceptPdu(Bytes items);

/// An A-ASSOCIATE-AC, whole (PDU header included): fixed fields, the application context, the items added in
/// order, and user information (maximum length 16 KiB, an implementation class UID).
class AcceptBuilder
{
public:
	AcceptBuilder();
	/// A presentation context item of `type` (0x21, or 0x20 as a request writes it) with its sub-items.
	AcceptBuilder& context(unsigned char type, unsigned char id, unsigned char result, std::vector<Bytes> const& subItems);
	/// An item of a type the toolkit passes over, `size` bytes long.
	AcceptBuilder& padding(std::size_t size);
	Bytes pdu() const;

private:
	Bytes m_body;
};

/// What the toolkit's association layer made of an A-ASSOCIATE-AC, as the requester of contexts 1, 3 and 5 (Study
/// Root C-FIND, each proposed in every uncompressed syntax and the deflated one).
struct ToolkitAccept
{
	bool negotiated = false; ///< the peer got the request and sent the PDU
	std::map<unsigned char, std::string> syntaxes; ///< the accepted transfer syntax of each context
	E_TransferSyntax syntaxOf(unsigned char context) const;
};
ToolkitAccept toolkitAccept(Bytes const& acceptPdu);

/// One message on a presentation context: its command set and its data set (none when empty).
struct Message
{
	unsigned char context;
	Bytes command;
	Bytes dataSet;
};

struct OracleVerdict
{
	/// The gate handed on a byte of the message's last part, its data set or else its command set (the toolkit parses
	/// what it is handed as it arrives).
	bool gatePassed = false;
	std::size_t toolkitDepth = 0; ///< how deep the toolkit's parse of the command set or the data set nests
};

/// The gate of a requesting connection, given the A-ASSOCIATE-AC and then the message in P-DATA-TF PDUs of 16 KiB
/// (handed over in pieces of another size), beside the toolkit's parse of the command set in implicit VR little
/// endian and of the data set in the syntax the toolkit accepted for its context (none: not parsed). `always` false:
/// the toolkit parses only what the gate passed. `toolkitCp246` false: the toolkit parses the data set with its
/// implicit reading of UN content switched off, as it does while a re-read of a file has it so; the gate sees the
/// message before that, with the reading on.
OracleVerdict judge(Bytes const& acceptPdu, ToolkitAccept const& toolkit, Message const& message, bool always = true,
	bool toolkitCp246 = true);

/// How deep the toolkit's reader, fed as its message layer feeds it, nests the sequences of `bytes` in `syntax`.
std::size_t toolkitDepth(Bytes const& bytes, E_TransferSyntax syntax, bool command);

/// A C-FIND-RSP command set (pending, with an identifier to follow; or final, without one).
Bytes findResponseCommand(bool withDataSet = true);
/// `message` as P-DATA-TF PDUs on `context`, each of one PDV of at most 16,372 bytes, the last marked so.
Bytes pdus(unsigned char context, bool command, Bytes const& message);
/// A C-STORE-RQ command set, with a data set to follow.
Bytes storeRequestCommand();

/// Ways into a sequence, each level led in the same way (where the way switches to implicit VR, the levels inside
/// it are private elements of undefined length).
enum class Shape
{
	FffeUndefined, ///< implicit VR: (FFFE,1234) of undefined length
	SequenceOfLengthFour, ///< implicit VR: a dictionary sequence of defined length 4, followed by an item
	SequenceUndefined, ///< implicit VR: a dictionary sequence of undefined length
	PrivateUndefined, ///< implicit VR: a private element of undefined length
	FffeSq, ///< explicit VR: (FFFE,1234) "SQ" of undefined length
	PixelDataUn, ///< explicit VR: Pixel Data "UN" of undefined length
	PixelDataUnknownVr, ///< explicit VR: Pixel Data of an unknown VR ("QQ") and undefined length
	UnknownVr, ///< explicit VR: a private element of an unknown VR ("QQ") and undefined length
};
char const* shapeName(Shape shape);
std::vector<Shape> everyCommandShape();
/// The shapes a data set in `syntax` can hold.
std::vector<Shape> everyDataSetShape(E_TransferSyntax syntax);
/// Elements nested `depth` levels deep in `shape`, in `syntax` (implicit VR little endian for the implicit shapes).
Bytes nestedElements(std::size_t depth, Shape shape, E_TransferSyntax syntax = EXS_LittleEndianImplicit);

} // namespace Vexaluma::Test
