/*
 * Builds raw DICOM upper-layer bytes (A-ASSOCIATE-AC and P-DATA-TF PDUs, command sets, nested
 * elements) and runs the same bytes through both the toolkit and the gate so a test can compare
 * them. toolkitAccept runs a loopback peer thread that answers the toolkit's own association
 * request with a crafted accept, and records which transfer syntax the toolkit took per context.
 * judge feeds the accept and then a message's PDUs to a MessageNestingGate in pieces, then asks
 * toolkitDepth how deep the toolkit nests the same command set and data set. toolkitDepth parses
 * from an in-memory file on a thread with a 1 GiB stack and measures nesting with the iterative
 * sequenceDepth. Writer and nestedElements produce the element bytes for each Shape.
 */
#include "GateOracle.h"

#include "Dicom/DicomMessageGate.h"
#include "Dicom/DicomNestingDepth.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcistrmf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Vexaluma::Test {

namespace {

/// Runs `work` on a thread whose stack holds the toolkit's recursion at any depth tried here (and its teardown).
void onLargeStack(std::function<void()> const& work)
{
	pthread_attr_t attributes;
	pthread_attr_init(&attributes);
	// 1 << 30 is a 1 GiB stack, so deep recursive parses and the teardown of what they built fit.
	pthread_attr_setstacksize(&attributes, std::size_t(1) << 30);
	pthread_t thread;
	// A lambda without captures converts to the plain function pointer pthread_create takes;
	// `work` travels through the void* argument.
	auto const run = [](void* argument) -> void* {
		(*static_cast<std::function<void()> const*>(argument))();
		return nullptr;
	};
	// If the thread cannot be created, `work` never runs and the caller keeps whatever default it
	// set, such as a depth of 0.
	if (pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)) == 0)
		pthread_join(thread, nullptr);
	pthread_attr_destroy(&attributes);
}

/// How deep sequences nest in what the toolkit parsed, walked without recursion.
std::size_t sequenceDepth(DcmItem& root)
{
	std::size_t deepest = 0;
	// An explicit stack of (item, depth) pairs, so a parse nested thousands deep is measured
	// without recursion; the root counts as depth 0.
	std::vector<std::pair<DcmItem*, std::size_t>> open{{&root, 0}};
	while (!open.empty())
	{
		auto const [item, depth] = open.back();
		open.pop_back();
		for (DcmObject* object = item->nextInContainer(nullptr); object; object = item->nextInContainer(object))
		{
			if (object->ident() != EVR_SQ)
				continue;
			auto* sequence = static_cast<DcmSequenceOfItems*>(object);
			// A sequence lies one level below its container. Example: a root holding an SQ whose
			// item holds another SQ gives 1, then 2.
			deepest = std::max(deepest, depth + 1);
			for (unsigned long i = 0; i < sequence->card(); ++i)
				open.emplace_back(sequence->getItem(i), depth + 1);
		}
	}
	return deepest;
}

// A PDU-level little writer of elements, in either byte order.
struct Writer
{
	Bytes out;
	// Byte order of every following write; u16 and u32 honour it, and callers switch it between
	// levels.
	bool big = false;
	void u16(unsigned value)
	{
		unsigned char const b[2] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
		out.insert(out.end(), big ? std::initializer_list<unsigned char>{b[1], b[0]} : std::initializer_list<unsigned char>{b[0], b[1]});
	}
	void u32(std::uint32_t value)
	{
		// A 32-bit value goes out as two 16-bit halves, high half first when big. Example:
		// 0x00010002 gives 00 01 00 02 big, 02 00 01 00 little.
		if (big)
		{
			u16(value >> 16);
			u16(value & 0xFFFF);
		}
		else
		{
			u16(value & 0xFFFF);
			u16(value >> 16);
		}
	}
	void tag(unsigned group, unsigned element)
	{
		u16(group);
		u16(element);
	}
	// An element header of VR `vr` with a 4-byte length (explicit VR), or of implicit VR when `vr` is empty.
	void header(unsigned group, unsigned element, char const* vr, std::uint32_t length)
	{
		tag(group, element);
		if (*vr)
		{
			// Explicit VR here always takes the long form: two VR characters, two zero bytes, then
			// a 4-byte length, whatever the VR.
			out.insert(out.end(), {static_cast<unsigned char>(vr[0]), static_cast<unsigned char>(vr[1]), 0, 0});
		}
		u32(length);
	}
	// Item, item delimiter and sequence delimiter tags carry no VR even in explicit syntaxes;
	// 0xFFFFFFFF marks an undefined length.
	void item() { header(0xFFFE, 0xE000, "", 0xFFFFFFFF); }
	void itemEnd() { header(0xFFFE, 0xE00D, "", 0); }
	void sequenceEnd() { header(0xFFFE, 0xE0DD, "", 0); }
	void implicitElement(unsigned element, Bytes value)
	{
		// Values are padded to even length with a zero byte; the tag is always in group 0000, the
		// command group.
		if (value.size() % 2)
			value.push_back(0);
		tag(0x0000, element);
		u32(std::uint32_t(value.size()));
		out.insert(out.end(), value.begin(), value.end());
	}
};


// Loops until exactly `size` bytes arrive; a 10 s wait with nothing readable, an error, or the
// peer closing (recv returning 0) gives false.
bool readAll(int fd, unsigned char* out, std::size_t size)
{
	while (size > 0)
	{
		pollfd p{fd, POLLIN, 0};
		if (::poll(&p, 1, 10000) <= 0)
			return false;
		ssize_t const n = ::recv(fd, out, size, 0);
		if (n <= 0)
			return false;
		out += n;
		size -= std::size_t(n);
	}
	return true;
}

} // namespace

Bytes pdus(unsigned char context, bool command, Bytes const& message)
{
	Bytes out;
	// 16372 data bytes plus the 6 bytes of PDV header and PDU header each fill exactly the 16384
	// the accept states as maximum length.
	constexpr std::size_t piece = 16372;
	std::size_t at = 0;
	// A do-while, so an empty message still yields one PDU with a zero-length PDV marked last.
	do
	{
		std::size_t const end = std::min(message.size(), at + piece);
		Bytes pdu{0x04, 0};
		// PDU length counts the 4-byte PDV length, context ID and control byte (6); the PDV length
		// counts context ID and control byte (2). Example: 20000 bytes make PDVs of 16372 and
		// 3628, only the second with bit 2 set.
		appendBig(pdu, std::uint32_t(end - at + 6), 4);
		appendBig(pdu, std::uint32_t(end - at + 2), 4);
		pdu.push_back(context);
		pdu.push_back(static_cast<unsigned char>((command ? 1 : 0) | (end == message.size() ? 2 : 0)));
		pdu.insert(pdu.end(), message.begin() + std::ptrdiff_t(at), message.begin() + std::ptrdiff_t(end));
		out.insert(out.end(), pdu.begin(), pdu.end());
		at = end;
	} while (at < message.size());
	return out;
}

void appendBig(Bytes& out, std::uint32_t value, int size)
{
	// Most significant byte first. Example: 16384 in 4 bytes is 00 00 40 00.
	for (int i = size - 1; i >= 0; --i)
		out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void appendItem(Bytes& out, unsigned char type, Bytes const& value)
{
	out.insert(out.end(), {type, 0});
	appendBig(out, std::uint32_t(value.size()), 2);
	out.insert(out.end(), value.begin(), value.end());
}

Bytes text(std::string const& value)
{
	return Bytes(value.begin(), value.end());
}

Bytes subItem(unsigned char type, std::string const& value)
{
	Bytes out;
	appendItem(out, type, text(value));
	return out;
}

AcceptBuilder::AcceptBuilder()
{
	// Protocol version 0x0001 and two reserved bytes, then the 16-character called and calling AE
	// titles padded with spaces, then 32 reserved zero bytes.
	m_body = {0, 1, 0, 0};
	std::string const called = "PEER            ";
	std::string const calling = "ORACLE          ";
	m_body.insert(m_body.end(), called.begin(), called.end());
	m_body.insert(m_body.end(), calling.begin(), calling.end());
	m_body.insert(m_body.end(), 32, 0);
	appendItem(m_body, 0x10, text("1.2.840.10008.3.1.1.1"));
}

AcceptBuilder& AcceptBuilder::context(
	unsigned char type, unsigned char id, unsigned char result, std::vector<Bytes> const& subItems)
{
	// Presentation context ID, reserved, result, reserved, then the sub-items in the order given.
	Bytes value{id, 0, result, 0};
	for (Bytes const& sub : subItems)
		value.insert(value.end(), sub.begin(), sub.end());
	appendItem(m_body, type, value);
	return *this;
}

AcceptBuilder& AcceptBuilder::padding(std::size_t size)
{
	appendItem(m_body, 0x55, Bytes(size, 0x5A));
	return *this;
}

// `items` is taken by value so the user information item is appended to a copy; PDU type 0x02, a
// reserved byte, then the 4-byte length.
Bytes acceptPdu(Bytes items)
{
	Bytes user;
	Bytes maxLength;
	appendBig(maxLength, 16384, 4);
	appendItem(user, 0x51, maxLength);
	appendItem(user, 0x52, text("1.2.826.0.1.3680043.2.1143.98"));
	appendItem(items, 0x50, user);
	Bytes pdu{0x02, 0};
	appendBig(pdu, std::uint32_t(items.size()), 4);
	pdu.insert(pdu.end(), items.begin(), items.end());
	return pdu;
}

Bytes AcceptBuilder::pdu() const
{
	return acceptPdu(m_body);
}

E_TransferSyntax ToolkitAccept::syntaxOf(unsigned char context) const
{
	auto const found = syntaxes.find(context);
	// A context the toolkit did not accept is absent from the map and yields EXS_Unknown, which
	// judge reads as no data-set parse.
	return found == syntaxes.end() ? EXS_Unknown : DcmXfer(found->second.c_str()).getXfer();
}

ToolkitAccept toolkitAccept(Bytes const& acceptPdu)
{
	ToolkitAccept result;
	// Bound to loopback port 0 so the kernel picks a free port; getsockname then reads it back for
	// the requester.
	int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener, 1) != 0 ||
		::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
	{
		::close(listener);
		// On setup failure the result stays at negotiated false with no syntaxes.
		return result;
	}
	std::atomic<bool> sent{false};
	// The peer waits up to 10 s for one connection, reads the request's 6-byte PDU header, reads
	// and drops the body whose big-endian length is in bytes 2 to 5, and sends the crafted accept.
	std::thread peer([&] {
		pollfd p{listener, POLLIN, 0};
		if (::poll(&p, 1, 10000) <= 0)
			return;
		int const fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		if (fd < 0)
			return;
		unsigned char header[6];
		if (readAll(fd, header, 6))
		{
			Bytes body(std::uint32_t(header[2]) << 24 | std::uint32_t(header[3]) << 16 | std::uint32_t(header[4]) << 8 |
				header[5]);
			if (readAll(fd, body.data(), body.size()) &&
				::send(fd, acceptPdu.data(), acceptPdu.size(), MSG_NOSIGNAL) == ssize_t(acceptPdu.size()))
				sent = true;
		}
		// Until the requester says anything more (its A-ABORT, which waits for this side to close).
		unsigned char next = 0;
		// Keeps the socket open until the requester sends more or closes, so its abort does not
		// meet an already closed peer.
		readAll(fd, &next, 1);
		::close(fd);
	});

	T_ASC_Network* network = nullptr;
	T_ASC_Parameters* parameters = nullptr;
	T_ASC_Association* association = nullptr;
	if (ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &network).good() &&
		ASC_createAssociationParameters(&parameters, ASC_DEFAULTMAXPDU).good())
	{
		ASC_setAPTitles(parameters, "ORACLE", "PEER", nullptr);
		std::string const peerAddress = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
		ASC_setPresentationAddresses(parameters, "localhost", peerAddress.c_str());
		char const* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax, UID_LittleEndianImplicitTransferSyntax,
			UID_BigEndianExplicitTransferSyntax, UID_DeflatedExplicitVRLittleEndianTransferSyntax};
		// Three contexts (odd IDs 1, 3, 5), each offering all four syntaxes for Study Root C-FIND,
		// so one accept can give each context a different answer.
		for (T_ASC_PresentationContextID id : {1, 3, 5})
			ASC_addPresentationContext(parameters, id, UID_FINDStudyRootQueryRetrieveInformationModel, syntaxes, 4);
		// Only contexts the toolkit reports accepted get a syntax entry.
		if (ASC_requestAssociation(network, parameters, &association).good())
			for (T_ASC_PresentationContextID id : {1, 3, 5})
			{
				T_ASC_PresentationContext context;
				if (ASC_findAcceptedPresentationContext(association->params, id, &context).good())
					result.syntaxes[id] = context.acceptedTransferSyntax;
			}
		// Once an association exists it owns the parameters, so they are destroyed with it;
		// otherwise they are destroyed alone.
		if (association)
		{
			ASC_abortAssociation(association);
			ASC_dropAssociation(association);
			ASC_destroyAssociation(&association);
		}
		else
			ASC_destroyAssociationParameters(&parameters);
	}
	if (network)
		ASC_dropNetwork(&network);
	// Joined before the listener closes, so the thread never polls a closed descriptor.
	peer.join();
	::close(listener);
	// Says only that the peer sent its PDU, not that the toolkit accepted any context.
	result.negotiated = sent;
	return result;
}

std::size_t toolkitDepth(Bytes const& bytes, E_TransferSyntax syntax, bool command)
{
	// The toolkit warns of every level of such data; thousands of lines would only slow the oracle down.
	static bool const quiet = [] {
		// Runs once per process and lowers toolkit logging for every later use as well.
		OFLog::configure(OFLogger::FATAL_LOG_LEVEL);
		return true;
	}();
	(void)quiet;
	// The bytes are read from a file in memory, not from a buffer: what nests is the same, and a value that claims
	// gigabytes is passed over instead of allocated.
	int const fd = ::memfd_create("oracle", MFD_CLOEXEC);
	if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
	{
		if (fd >= 0)
			::close(fd);
		// A failed write reports depth 0, the same as a flat parse.
		return 0;
	}
	// The toolkit opens the memory file by name through the process's own descriptor directory.
	std::string const path = "/proc/self/fd/" + std::to_string(fd);
	std::size_t depth = 0;
	onLargeStack([&] {
		// The dataset lives inside the lambda, so its destructor, which walks the nesting too,
		// also runs on the large stack.
		DcmDataset dataset;
		DcmInputFileStream stream(OFFilename(path.c_str()));
		// The read's status is ignored: depth is measured on whatever the toolkit built before it
		// stopped.
		dataset.transferInit();
		if (command)
			dataset.read(stream, EXS_LittleEndianImplicit, EGL_withoutGL);
		else
			dataset.read(stream, syntax);
		dataset.transferEnd();
		depth = sequenceDepth(dataset);
	});
	::close(fd);
	return depth;
}

OracleVerdict judge(
	Bytes const& acceptPdu, ToolkitAccept const& toolkit, Message const& message, bool always, bool toolkitCp246)
{
	// The stream begins with the accept PDU so the gate sees the association negotiated before the
	// message.
	Bytes stream = acceptPdu;
	Bytes const command = pdus(message.context, true, message.command);
	stream.insert(stream.end(), command.begin(), command.end());
	std::size_t const dataStart = stream.size();
	if (!message.dataSet.empty())
	{
		Bytes const data = pdus(message.context, false, message.dataSet);
		stream.insert(stream.end(), data.begin(), data.end());
	}
	// The toolkit parses what it is handed as it arrives: a part of the message passed once any byte of it was handed
	// on, whatever the gate made of the rest later.
	Dicom::MessageNestingGate gate(true);
	std::size_t handed = 0;
	// Pieces of 4093 bytes, unlike the 16384-byte PDUs, so piece boundaries fall inside PDUs and
	// their headers.
	Bytes out(4093);
	for (std::size_t at = 0; at < stream.size() && !gate.refused(); at += 4093)
	{
		gate.received(stream.data() + at, std::min<std::size_t>(4093, stream.size() - at));
		// Everything the gate has ready is drained after each piece; `handed` counts stream bytes
		// passed on.
		while (std::size_t const n = gate.take(out.data(), out.size()))
			handed += n;
	}
	// A part passed once any byte beyond its start was handed on. Example: a 200-byte accept and a
	// 100-byte command PDU put dataStart at 300; 301 bytes handed means the data set passed.
	bool const commandPassed = handed > acceptPdu.size();
	bool const dataPassed = !message.dataSet.empty() && handed > dataStart;

	OracleVerdict verdict;
	verdict.gatePassed = message.dataSet.empty() ? commandPassed : dataPassed;
	// With `always` false and the command refused, the verdict keeps depth 0.
	if (!commandPassed && !always)
		return verdict;
	// The command set is always parsed in implicit VR little endian.
	verdict.toolkitDepth = toolkitDepth(message.command, EXS_LittleEndianImplicit, true);
	E_TransferSyntax const syntax = toolkit.syntaxOf(message.context);
	if ((dataPassed || always) && !message.dataSet.empty() && syntax != EXS_Unknown)
	{
		std::size_t dataSetDepth = 0;
		auto const parse = [&] { dataSetDepth = toolkitDepth(message.dataSet, syntax, false); };
		// With toolkitCp246 false, readWithoutCp246 runs the parse; if it returns false, the parse
		// runs again with the default reading.
		if (toolkitCp246 || !Dicom::readWithoutCp246(parse))
			parse();
		// The verdict's depth is the deeper of the command set's and the data set's parse.
		verdict.toolkitDepth = std::max(verdict.toolkitDepth, dataSetDepth);
	}
	return verdict;
}

Bytes findResponseCommand(bool withDataSet)
{
	auto const us = [](unsigned value) {
		return Bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
	};
	Writer rest;
	rest.implicitElement(0x0002, text(UID_FINDStudyRootQueryRetrieveInformationModel));
	// Command Field 0x8020 is C-FIND-RSP; 0x0101 in Command Data Set Type means no data set;
	// status FF00 is pending, 0000 success.
	rest.implicitElement(0x0100, us(0x8020));
	rest.implicitElement(0x0120, us(1));
	rest.implicitElement(0x0800, us(withDataSet ? 0x0000 : 0x0101));
	rest.implicitElement(0x0900, us(withDataSet ? 0xFF00 : 0x0000));
	Writer command;
	Bytes length;
	// The group length is the little-endian byte count of every element after it, written first as
	// (0000,0000).
	for (int i = 0; i < 4; ++i)
		length.push_back(static_cast<unsigned char>(rest.out.size() >> (8 * i)));
	command.implicitElement(0x0000, length);
	command.out.insert(command.out.end(), rest.out.begin(), rest.out.end());
	return command.out;
}

Bytes storeRequestCommand()
{
	auto const us = [](unsigned value) {
		return Bytes{static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
	};
	Writer rest;
	rest.implicitElement(0x0002, text(UID_SecondaryCaptureImageStorage));
	// Command Field 0x0001 is C-STORE-RQ, Message ID 1, priority 0, and data set type 0x0000
	// announces a data set.
	rest.implicitElement(0x0100, us(0x0001));
	rest.implicitElement(0x0110, us(1));
	rest.implicitElement(0x0700, us(0));
	rest.implicitElement(0x0800, us(0x0000));
	rest.implicitElement(0x1000, text("1.2.826.0.1.3680043.2.1125.9.1"));
	Writer command;
	Bytes length;
	for (int i = 0; i < 4; ++i)
		length.push_back(static_cast<unsigned char>(rest.out.size() >> (8 * i)));
	command.implicitElement(0x0000, length);
	command.out.insert(command.out.end(), rest.out.begin(), rest.out.end());
	return command.out;
}

char const* shapeName(Shape shape)
{
	switch (shape)
	{
		case Shape::FffeUndefined:
			return "(FFFE,1234) of undefined length";
		case Shape::SequenceOfLengthFour:
			return "a sequence of length 4 followed by an item";
		case Shape::SequenceUndefined:
			return "a sequence of undefined length";
		case Shape::PrivateUndefined:
			return "a private element of undefined length";
		case Shape::FffeSq:
			return "(FFFE,1234) SQ of undefined length";
		case Shape::PixelDataUn:
			return "Pixel Data UN of undefined length";
		case Shape::PixelDataUnknownVr:
			return "Pixel Data of an unknown VR and undefined length";
		case Shape::UnknownVr:
			return "an unknown VR of undefined length";
	}
	// Reached only for a value outside the enumerators.
	return "";
}

std::vector<Shape> everyCommandShape()
{
	return {Shape::FffeUndefined, Shape::SequenceOfLengthFour, Shape::SequenceUndefined, Shape::PrivateUndefined};
}

std::vector<Shape> everyDataSetShape(E_TransferSyntax syntax)
{
	// Implicit VR syntaxes carry no VR field, so data sets there use the same shapes as command
	// sets.
	if (DcmXfer(syntax).isImplicitVR())
		return everyCommandShape();
	return {Shape::FffeSq, Shape::PixelDataUn, Shape::PixelDataUnknownVr, Shape::UnknownVr};
}

Bytes nestedElements(std::size_t depth, Shape shape, E_TransferSyntax syntax)
{
	// Only a big-endian syntax writes big endian, and only the explicit shapes set `w.big` from
	// it.
	bool const big = DcmXfer(syntax).getByteOrder() == EBO_BigEndian;
	Writer w;
	// What closes each level, innermost first: whether its sequence needs a delimiter, and its byte order.
	std::vector<std::pair<bool, bool>> closers;
	// Each level writes a header and then an item of undefined length; `closers` remembers per
	// level whether a sequence delimiter is due and which byte order it was written in.
	for (std::size_t i = 0; i < depth; ++i)
	{
		bool const first = i == 0;
		switch (shape)
		{
			case Shape::FffeUndefined:
				w.header(0xFFFE, 0x1234, "", 0xFFFFFFFF);
				break;
			case Shape::SequenceOfLengthFour:
				w.header(0x0040, 0xA730, "", 4);
				break;
			case Shape::SequenceUndefined:
				w.header(0x0040, 0xA730, "", 0xFFFFFFFF);
				break;
			case Shape::PrivateUndefined:
				w.header(0x0009, 0x1010, "", 0xFFFFFFFF);
				break;
			case Shape::FffeSq:
				w.big = big;
				w.header(0xFFFE, 0x1234, "SQ", 0xFFFFFFFF);
				break;
			case Shape::PixelDataUn:
			case Shape::PixelDataUnknownVr:
			case Shape::UnknownVr:
				// Only the first level is an explicit header in the syntax's byte order; deeper
				// levels are implicit private elements in little endian, since the value is read
				// as implicit VR little endian.
				if (first)
				{
					w.big = big;
					bool const pixels = shape != Shape::UnknownVr;
					w.header(pixels ? 0x7FE0 : 0x0009, pixels ? 0x0010 : 0x1010,
						shape == Shape::PixelDataUn ? "UN" : "QQ", 0xFFFFFFFF);
				}
				else
					w.header(0x0009, 0x1010, "", 0xFFFFFFFF);
				// What such a value holds is read in implicit VR little endian.
				w.big = false;
				break;
		}
		// The item follows in the order now in `w.big`, so after the switch it is little endian.
		w.item();
		// Defined length 4 needs no sequence delimiter, unlike every undefined-length shape.
		closers.emplace_back(shape != Shape::SequenceOfLengthFour, w.big);
	}
	// Closes innermost first, each level in its own byte order. Example: depth 2 FffeUndefined
	// writes header, item, header, item, item end, sequence end, item end, sequence end.
	for (std::size_t i = closers.size(); i-- > 0;)
	{
		w.big = closers[i].second;
		w.itemEnd();
		if (closers[i].first)
			w.sequenceEnd();
	}
	return w.out;
}

} // namespace Vexaluma::Test
