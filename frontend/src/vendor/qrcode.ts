// The QR-code generator as an ES module (the package itself is CommonJS).
import QRCode from 'qrcode'

export const toDataURL = QRCode.toDataURL
