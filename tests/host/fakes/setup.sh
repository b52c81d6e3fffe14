#!/bin/bash
# A stand-in for the SPDK setup script on the test host: logs its arguments and the two binding
# variables to /run/fakehost/log/setup.log and answers the disk-driver and disk-status actions.
mkdir -p /run/fakehost/log
echo "PCI_ALLOWED=${PCI_ALLOWED-<unset>} DRIVER_OVERRIDE=${DRIVER_OVERRIDE-<unset>} ARGS=$*" >>/run/fakehost/log/setup.log
case "$1" in
  "")
    echo "0000:00:04.0 (1b36 0010): nvme -> ${DRIVER_OVERRIDE:-uio_pci_generic}" ;;
  unbind)
    echo "0000:00:04.0 (1b36 0010): ${DRIVER_OVERRIDE:-uio_pci_generic} -> nvme" ;;
  disk-driver)
    echo "Checking $2"
    echo "{\"driver\": \"nvme\"}" ;;
  disk-status)
    echo "Hugepages: 0"
    echo "{\"bdf\": \"$2\", \"TYPE\": \"NVMe\", \"driver\": \"nvme\", \"vendor\": \"0x1b36\", \"numa\": \"0\", \"device\": \"0x0010\", \"blockdevices\": \"nvme0n1\"}"
    echo "done" ;;
  *)
    echo "unknown action $1" >&2; exit 1 ;;
esac
